#pragma once
// One velkora-flash serving devices per machine: two would both serve the same units and give
// them contradictory outcomes. The lock lives in the user's runtime directory and is held
// while devices are served; a lock whose process is gone is taken over.

#include <QLockFile>
#include <QString>

#include <memory>

class MachineLock {
public:
    static QString default_path();

    // False when another process holds it; holder then names that process.
    bool acquire(const QString &path, QString *holder);

private:
    std::unique_ptr<QLockFile> m_lock;
};
