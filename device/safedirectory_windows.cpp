// A folder is safe when it belongs to this user, to SYSTEM or to the administrators: only they
// may then change who can rename what lies in it. The work area is held open without sharing
// the right to delete, so that while the program runs it can be neither renamed nor replaced.

#include "device/safedirectory.h"

#include <QDir>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

// The SID of this process's user; empty on failure.
QByteArray current_user_sid()
{
    // The token handle is closed on the one path out after this check, whether or not the SID
    // could be read.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QByteArray();
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it only stores the needed length in size,
    // which stays 0 if even that cannot be told.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), '\0');
    QByteArray sid;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        // The SID lies inside buffer, which goes when the function returns, so its bytes are
        // copied out.
        sid = QByteArray(static_cast<const char *>(user), int(GetLengthSid(user)));
    }
    CloseHandle(token);
    return sid;
}

bool trusted_owner(PSID owner)
{
    // When the user's SID cannot be read it is empty and skipped, leaving only SYSTEM and the
    // administrators to match.
    const QByteArray user = current_user_sid();
    if (!user.isEmpty() && EqualSid(owner, PSID(user.data())))
        return true;
    return IsWellKnownSid(owner, WinLocalSystemSid)
        || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

} // namespace

namespace safe_directory {

QString unsafe_reason(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD failed = GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(native.utf16()),
                                               SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &descriptor);
    if (failed != ERROR_SUCCESS)
        return QStringLiteral("%1 cannot be examined (error %2)").arg(native).arg(failed);
    // The owner points into descriptor, so it must be judged before LocalFree. A descriptor
    // without an owner counts as another user's.
    const bool trusted = owner && trusted_owner(owner);
    LocalFree(descriptor);
    return trusted ? QString() : QStringLiteral("%1 belongs to another user").arg(native);
}

QString runtime_directory()
{
    // Windows has no counterpart to XDG_RUNTIME_DIR, so there is none to offer.
    return QString();
}

} // namespace safe_directory

HeldDirectory::~HeldDirectory()
{
    // The value -1 means nothing is held; it is also INVALID_HANDLE_VALUE, so no open handle can
    // be mistaken for it.
    if (m_handle != -1)
        CloseHandle(HANDLE(m_handle));
}

bool HeldDirectory::hold(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it points to.
    const HANDLE handle
        = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // The earlier handle is let go only once the new one is open, so a failed call leaves the
    // earlier hold in place.
    if (m_handle != -1)
        CloseHandle(HANDLE(m_handle));
    m_handle = qintptr(handle);
    return true;
}

bool HeldDirectory::still_at(const QString &path) const
{
    if (m_handle == -1)
        return false;
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE named = CreateFileW(
        reinterpret_cast<LPCWSTR>(native.utf16()), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    // A file index is unique only within its volume, so the serial number must match too. The
    // index comes in two 32-bit halves, and both are compared.
    const bool same = GetFileInformationByHandle(HANDLE(m_handle), &a)
        && GetFileInformationByHandle(named, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber
        && a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}
