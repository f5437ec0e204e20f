#pragma once
// Records every signal of a device worker, in emission order and with its time, from the
// worker thread itself (direct connections), so that tests can check exact sequences.

#include "control/sm_a.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QVector>

#include <mutex>

class WorkerTrace {
public:
    struct Entry {
        QString name;
        qint64 ms;
    };

    explicit WorkerTrace(SM_A *worker)
    {
        m_clock.start();
        const auto add = [this, worker](void (SM_A::*signal)(), const char *name) {
            QObject::connect(
                worker, signal, worker, [this, name] { append(QLatin1String(name)); },
                Qt::DirectConnection);
        };
        add(&SM_A::sig_NoDevConn, "NoDevConn");
        add(&SM_A::sig_DevConn, "DevConn");
        add(&SM_A::sig_scanning, "scanning");
        add(&SM_A::sig_readingInfo, "readingInfo");
        add(&SM_A::sig_FwDownloading, "FwDownloading");
        add(&SM_A::sig_FwDownloaded, "FwDownloaded");
        add(&SM_A::sig_FwUploading, "FwUploading");
        add(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
        add(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
        add(&SM_A::sig_A0_entered, "A0");
        add(&SM_A::sig_A1_entered, "A1");
        add(&SM_A::sig_A2_entered, "A2");
        add(&SM_A::sig_A4_entered, "A4");
        add(&SM_A::sig_A5_entered, "A5");
        add(&SM_A::sig_A6_entered, "A6");
        add(&SM_A::sig_A7_entered, "A7");
        QObject::connect(
            worker, &SM_A::sig_DeviceError, worker,
            [this](const QString &message) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_error_messages << message;
                }
                append(QStringLiteral("DeviceError"));
            },
            Qt::DirectConnection);
    }

    // The worker may have ended just before; taking the lock orders its last entries before
    // their destruction.
    ~WorkerTrace()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
        m_error_messages.clear();
    }
    WorkerTrace(const WorkerTrace &) = delete;
    WorkerTrace &operator=(const WorkerTrace &) = delete;

    QVector<Entry> entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    QStringList names(int from = 0) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList out;
        for (int i = from; i < m_entries.size(); ++i)
            out << m_entries.at(i).name;
        return out;
    }

    int size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.size();
    }

    int count(const QString &name, int from = 0) const { return names(from).count(name); }

    // Index of the n-th (1-based) occurrence of name at or after from, or -1.
    int index_of(const QString &name, int n = 1, int from = 0) const
    {
        const QStringList all = names();
        int found = 0;
        for (int i = from; i < all.size(); ++i)
            if (all.at(i) == name && ++found == n)
                return i;
        return -1;
    }

    // Waits (processing events) until name occurred n times at or after from.
    bool wait_for(const QString &name, int n = 1, int from = 0, int timeout_ms = 10000) const
    {
        return QTest::qWaitFor([&] { return index_of(name, n, from) >= 0; }, timeout_ms);
    }

    QStringList error_messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error_messages;
    }

private:
    void append(const QString &name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.append({ name, m_clock.elapsed() });
    }

    // A standard mutex, whose ordering ThreadSanitizer sees.
    mutable std::mutex m_mutex;
    QElapsedTimer m_clock;
    QVector<Entry> m_entries;
    QStringList m_error_messages;
};
