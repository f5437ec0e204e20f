#pragma once
// Records every signal that an object's own class declares, found through its meta-object,
// with the time and the arguments of each emission, so that tests can check exact sequences.

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <functional>
#include <mutex>

class SignalRecorder : public QObject {
public:
    struct Entry {
        // The signal's name without its "sig_" prefix and "_entered" suffix ("A0" for
        // sig_A0_entered, "DeviceError" for sig_DeviceError).
        QString name;
        // Since the recorder was made.
        qint64 ms;
        QVariantList arguments;
    };

    // Signals of the sender's base classes are left out. A direct connection records in the
    // emitting thread, in emission order, whichever thread that is; a queued one records in
    // the recorder's thread once its event loop delivers.
    // Signals named in leave_out (short names) are not recorded.
    explicit SignalRecorder(QObject *sender, Qt::ConnectionType type = Qt::DirectConnection,
                            const QStringList &leave_out = QStringList());
    // The sender may have ended just before; taking the lock orders its last entries before
    // their destruction.
    ~SignalRecorder() override;
    SignalRecorder(const SignalRecorder &) = delete;
    SignalRecorder &operator=(const SignalRecorder &) = delete;

    // Called for every entry once it is recorded, in the recording thread. Set it before the
    // sender emits.
    void on_entry(std::function<void(const Entry &)> callback) { m_callback = std::move(callback); }

    QVector<Entry> entries() const;
    QStringList names(int from = 0) const;
    int size() const;
    int count(const QString &name, int from = 0) const { return names(from).count(name); }
    // Index of the n-th (1-based) occurrence of name at or after from, or -1.
    int index_of(const QString &name, int n = 1, int from = 0) const;
    // Waits (processing events) until name occurred n times at or after from.
    bool wait_for(const QString &name, int n = 1, int from = 0, int timeout_ms = 10000) const;
    // The first argument of every emission of the signal, as text.
    QStringList texts(const QString &name) const;
    void clear();

    // Receives the signals: each one is connected to a method index of its own past the
    // methods of QObject, as QSignalSpy does.
    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

private:
    void record(int signal, void **arguments);

    // A standard mutex, whose ordering ThreadSanitizer sees.
    mutable std::mutex m_mutex;
    QElapsedTimer m_clock;
    QVector<QMetaMethod> m_signals;
    QStringList m_names;
    QVector<Entry> m_entries;
    std::function<void(const Entry &)> m_callback;
};
