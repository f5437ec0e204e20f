// On Windows the lock is a named mutex in the Global namespace: one for the whole machine, every
// user and session, and released by the system when its process ends. The holder leaves a note
// naming itself and its role in a named shared memory block beside it, which a refused run of
// the same session reads; from another session the holder can only be called another program.
// A refused run of the same session asks the holder to show itself by setting a named event
// that the holder watches, after allowing it to take the foreground (Windows gives it only to
// the program the user is working with, or one that program allows).

#include "device/machinelock.h"

#include "device/foreigntext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QWinEventNotifier>

#include <windows.h>

namespace {

QString lock_name = QStringLiteral("velkora-flash-machine-lock");
QString own_role = QStringLiteral("velkora-flash");
constexpr DWORD note_size = 1024;

std::wstring object_name(const QString &prefix, const QString &suffix)
{
    return (prefix + lock_name + suffix).toStdWString();
}

QString user_name()
{
    wchar_t name[256];
    DWORD size = 256;
    return GetUserNameW(name, &size) ? QString::fromWCharArray(name) : QStringLiteral("unknown");
}

// The role, a line feed, then the text a refused run shows.
QString note_of_this_process()
{
    return own_role + QLatin1Char('\n')
        + QStringLiteral("%1 (process %2 of user %3, started %4)")
              .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
              .arg(GetCurrentProcessId())
              .arg(user_name(), QDateTime::currentDateTime().toString(Qt::ISODate));
}

void write_note(HANDLE note)
{
    if (void *view = MapViewOfFile(note, FILE_MAP_WRITE, 0, 0, note_size)) {
        const QByteArray text = note_of_this_process().toUtf8().left(int(note_size) - 1);
        memcpy(view, text.constData(), size_t(text.size()) + 1);
        UnmapViewOfFile(view);
    }
}

MachineLock::Holder read_holder_note()
{
    MachineLock::Holder holder;
    const std::wstring name = object_name(QStringLiteral("Local\\"), QStringLiteral(".holder"));
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (!mapping) {
        holder.text = QStringLiteral("another program, in another session");
        return holder;
    }
    QString note;
    if (const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, note_size)) {
        note = QString::fromUtf8(static_cast<const char *>(view));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    holder.role = note.section(QLatin1Char('\n'), 0, 0);
    holder.text = escaped_text(note.section(QLatin1Char('\n'), 1));
    holder.velkora = MachineLock::is_velkora_role(holder.role);
    if (holder.text.isEmpty() && holder.role.isEmpty()) {
        holder.text = QStringLiteral("a process that cannot be asked");
    } else if (!holder.velkora) {
        holder.text = QStringLiteral("a program that is not velkora (%1)").arg(holder.text);
        holder.role = escaped_text(holder.role);
    }
    // The note lives in this session's namespace: its holder is of this session's user.
    holder.same_user = !holder.role.isEmpty();
    return holder;
}

} // namespace

MachineLock::~MachineLock()
{
    delete m_show_watcher;
    if (m_show_event)
        CloseHandle(reinterpret_cast<HANDLE>(m_show_event));
    if (m_note)
        CloseHandle(reinterpret_cast<HANDLE>(m_note));
    if (m_handle >= 0) {
        ReleaseMutex(reinterpret_cast<HANDLE>(m_handle));
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

QString MachineLock::name()
{
    return lock_name;
}

void MachineLock::set_name(const QString &name)
{
    lock_name = name;
}

void MachineLock::set_role(const QString &role)
{
    own_role = role;
}

bool MachineLock::acquire(QString *holder)
{
    Holder who;
    const bool taken = acquire(&who);
    *holder = who.text;
    return taken;
}

bool MachineLock::acquire(Holder *holder)
{
    const std::wstring name = object_name(QStringLiteral("Global\\"), QString());
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!mutex) {
        holder->text
            = QStringLiteral("unknown: the lock cannot be taken (error %1)").arg(GetLastError());
        return false;
    }
    // The mutex existed: its holder runs, or ended a moment ago and left it abandoned to us.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD waited = WaitForSingleObject(mutex, 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            CloseHandle(mutex);
            *holder = read_holder_note();
            return false;
        }
    }
    m_handle = reinterpret_cast<qintptr>(mutex);
    const std::wstring note_name
        = object_name(QStringLiteral("Local\\"), QStringLiteral(".holder"));
    HANDLE note = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, note_size,
                                     note_name.c_str());
    if (note) {
        m_note = reinterpret_cast<qintptr>(note);
        write_note(note);
    }
    return true;
}

void MachineLock::mark_ending()
{
    if (!own_role.endsWith(QLatin1String(" ending")))
        own_role += QLatin1String(" ending");
    if (m_note)
        write_note(reinterpret_cast<HANDLE>(m_note));
}

void MachineLock::on_show_request(std::function<void()> handler)
{
    m_show = std::move(handler);
    if (m_show_event || m_handle < 0)
        return;
    const std::wstring name = object_name(QStringLiteral("Local\\"), QStringLiteral(".show"));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (!event)
        return;
    m_show_event = reinterpret_cast<qintptr>(event);
    auto *watcher = new QWinEventNotifier(event);
    QObject::connect(watcher, &QWinEventNotifier::activated, watcher, [this] {
        if (m_show)
            m_show();
    });
    m_show_watcher = watcher;
}

bool MachineLock::ask_holder_to_show()
{
    const std::wstring name = object_name(QStringLiteral("Local\\"), QStringLiteral(".show"));
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event)
        return false;
    AllowSetForegroundWindow(ASFW_ANY);
    const bool set = SetEvent(event);
    CloseHandle(event);
    return set;
}
