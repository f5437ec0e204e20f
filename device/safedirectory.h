#pragma once
// Directories no other user can tamper with: where the work area may be made, and a hold on the
// work area itself so that each start of the tool finds the directory that was made. One source
// file per platform.

#include <QString>

namespace safe_directory {

// Empty when no other user can rename, replace or remove what this user makes in the
// directory; otherwise why not, for a person.
QString unsafe_reason(const QString &path);
// The user's own runtime directory when it is safe; empty when there is none.
QString runtime_directory();

} // namespace safe_directory

// Holds a directory open from its making to the end of the process.
class HeldDirectory {
public:
    HeldDirectory() = default;
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory &) = delete;
    HeldDirectory &operator=(const HeldDirectory &) = delete;

    bool hold(const QString &path);
    // Whether the path still names the held directory, private to this user; always false
    // when nothing is held.
    bool still_at(const QString &path) const;

private:
    qintptr m_handle = -1;
};
