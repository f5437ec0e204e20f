/*
 * Connects a receiver index to each signal that the sender's own class declares, and turns a call
 * arriving at such an index into a stored entry. The constructor fills m_signals and m_names in
 * step, qt_metacall() turns an index back into a position in them, and record() appends under the
 * mutex. Readers take the same mutex and return copies, so they can run while another thread
 * emits.
 */
#include "support/signalrecorder.h"

#include <QTest>

namespace {

QString short_name(const QMetaMethod &method)
{
    QString name = QString::fromLatin1(method.name());
    if (name.startsWith(QLatin1String("sig_")))
        name.remove(0, 4);
    if (name.endsWith(QLatin1String("_entered")))
        name.chop(8);
    return name;
}

} // namespace

SignalRecorder::SignalRecorder(QObject *sender, Qt::ConnectionType type,
                               const QStringList &leave_out)
{
    m_clock.start();
    const QMetaObject *meta = sender->metaObject();
    const int first_own = QObject::staticMetaObject.methodCount();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || leave_out.contains(short_name(method)))
            continue;
        // The index is computed before the append, so it matches the signal's position in
        // m_signals; a signal that was skipped uses up no index.
        QMetaObject::connect(sender, i, this, first_own + m_signals.size(), type);
        m_signals.append(method);
        m_names.append(short_name(method));
    }
}

SignalRecorder::~SignalRecorder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

int SignalRecorder::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    // QObject handles its own methods and subtracts their number, which leaves a position in
    // m_signals; a negative id is already dealt with.
    id = QObject::qt_metacall(call, id, arguments);
    if (id < 0 || call != QMetaObject::InvokeMetaMethod)
        return id;
    if (id < m_signals.size())
        record(id, arguments);
    return -1;
}

void SignalRecorder::record(int signal, void **arguments)
{
    const QMetaMethod &method = m_signals.at(signal);
    Entry entry { m_names.at(signal), 0, {} };
    // arguments[0] is the place for a return value, so parameter i is found at i + 1.
    for (int i = 0; i < method.parameterCount(); ++i)
        entry.arguments << QVariant(method.parameterType(i), arguments[i + 1]);
    {
        // The time is read under the lock, so that entries are stored in the order of their times.
        std::lock_guard<std::mutex> lock(m_mutex);
        entry.ms = m_clock.elapsed();
        m_entries.append(entry);
    }
    // The lock is released by now: the callback may call entries() or names(), which would
    // deadlock on this non-recursive mutex.
    if (m_callback)
        m_callback(entry);
}

QVector<SignalRecorder::Entry> SignalRecorder::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

QStringList SignalRecorder::names(int from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList out;
    for (int i = qMax(from, 0); i < m_entries.size(); ++i)
        out << m_entries.at(i).name;
    return out;
}

int SignalRecorder::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

int SignalRecorder::index_of(const QString &name, int n, int from) const
{
    // All names are fetched, so the result is an index into the whole record: in A, B, A, A the
    // second A from 1 is at 3.
    const QStringList all = names();
    int found = 0;
    for (int i = qMax(from, 0); i < all.size(); ++i)
        if (all.at(i) == name && ++found == n)
            return i;
    return -1;
}

bool SignalRecorder::wait_for(const QString &name, int n, int from, int timeout_ms) const
{
    return QTest::qWaitFor([&] { return index_of(name, n, from) >= 0; }, timeout_ms);
}

QStringList SignalRecorder::texts(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList out;
    for (const Entry &entry : m_entries)
        if (entry.name == name && !entry.arguments.isEmpty())
            out << entry.arguments.first().toString();
    return out;
}

void SignalRecorder::clear()
{
    // The clock runs on, so later entries still count from construction, while indexes start at 0
    // again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}
