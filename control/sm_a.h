#pragma once
// The device worker: a thread that polls for the device, identifies it, and writes or reads
// back its firmware on request, reporting everything by signals.

#include "device/devicediscovery.h"
#include "engine/interruption.h"
#include "engine/unitengine.h"
#include "engine/upgradesession.h"
#include "info/fwinfo.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

enum WorkerRequest {
    no_request = 0,
    download_request = 1,
    verify_request = 2,
};

// Set until the worker first reaches its idle pause, which it then skips once per process.
extern std::atomic<bool> first_pass;

// A finished device record as the worker published it, with the number of the identification
// that produced it (0 before the first one). A request is taken only for that number.
struct DeviceSnapshot {
    DeviceInfo info;
    quint64 identification = 0;
    // As the listing printed it; what support asks for when the record names no product.
    QString serial;
    // The session's judgement of the device and what it does next: the machine's guards read
    // it and decide nothing themselves.
    Judgement judgement;
};

class SM_A : public QThread {
    Q_OBJECT

public:
    explicit SM_A(const QString &image_path, const QString &read_back_path,
                  QObject *parent = nullptr);
    ~SM_A() override;

    void set_request(int value);
    // Stores a request made for the device of the given identification; the worker drops it
    // if it is identifying or knows another device by then.
    void set_request(int value, quint64 identification);
    int current_request() const;
    void request_stop();
    bool stop_requested() const;
    // A device came or went: the pause in progress ends, so the worker lists at once.
    void bus_changed();
    // Whether the worker is writing the firmware now; a stop then takes effect after the write.
    bool write_in_progress() const { return m_writing; }
    // The product this window upgrades and the revision it writes; set before the thread starts.
    void set_session_terms(quint8 accepted_type, const QString &wanted_revision);
    // The last write of the device failed or was cut and none has finished since: its flash is
    // incomplete. Empty when not; else the reason.
    QString unfinished_write() const;
    // The serial number of the unit written whole whose flash has not been read back since;
    // empty when there is none.
    QString unchecked_write() const;
    void add_debug_connections();

    // A copy of the record last published by the worker, taken under the mutex.
    DeviceSnapshot published_device() const;
    DeviceInfo published_device_info() const { return published_device().info; }
    // Judges a finished record for the current identification and publishes both. The worker
    // calls it; tests use it to stand in for an identification.
    void publish_device_info(const DeviceInfo &info);

    // Owned by the worker thread while it runs.
    DeviceInfo device_info;
    QString image_path;
    QString read_back_path;
    QString last_serial;
    // Written before the thread starts.
    int idle_interval_ms = 200;
    int connected_interval_ms = 200;
    RestartTimes restart_times;

signals:
    void sig_NoDevConn();
    void sig_DevConn();
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(const QString &message);
    // Identification failed on this PC's side: the tool cannot use the work folder. Emitted
    // before sig_DeviceError, with the tool's words.
    void sig_WorkAreaUnusable(const QString &reason);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    // The write failed, the device went away during it or was exchanged before it: nothing
    // written is to be announced. Emitted instead of sig_FwDownloaded, with a reason to show.
    void sig_FwDownloadFailed(const QString &reason);
    // Written whole, but the device did not come back (or another one did): nothing is checked.
    void sig_RestartFailed(const QString &reason);
    void sig_FwUploading();
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    // The read-back could not be made: nothing was compared. Emitted instead of a comparison's
    // result, with a reason to show.
    void sig_FwUploadFailed(const QString &reason);
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();
    // The share of the write (erase and download) or of the read-back done, from the tool's
    // own progress bars, 0 to 100.
    void sig_Progress(int percent);
    // The session's state after each of its steps: what the window tells of the unit.
    void sig_Session(const SessionState &state);
    // Why no single usable device is there (a ReadinessHint with the number of devices seen),
    // emitted when it changes; no_hint once a device is identified.
    void sig_Readiness(int hint, int count);

protected:
    void run() override;

private:
    // The worker's states; each function below does one state's work and returns the next.
    enum class State { A0, A1, A2, A4, A5, A6, A7, stopped };
    State enter(State state);
    State idle_pass();
    State stop_check_and_reset();
    State scan();
    State device_known();
    State write();
    // Part of A5: the written device leaves its bootloader and comes back at its port.
    State await_restart();
    State read_back_and_compare();
    State device_error();

    // Waits the interval unless a stop (or, with until_request, a write or comparison
    // request) comes first; true when a stop was requested.
    bool pause(int interval_ms, bool until_request = false);
    // Starts a new identification number and drops any pending request, answering a dropped
    // comparison before anything of the new device is emitted.
    void begin_identification();
    void drop_request();
    // Tells the session's state after one of its calls.
    void tell_session();
    // Publishes an empty record and judgement: no device is identified.
    void clear_published();
    // Answers a dropped comparison request, so the machine never waits for it in vain.
    void answer_dropped(int dropped);
    // The device identified last, named by its port and serial number.
    DeviceSelection selection() const { return m_device.selection(); }
    // How the engine's phases see this worker's stop.
    class Stop : public Interruption {
    public:
        explicit Stop(SM_A &worker) : m_worker(worker) { }
        bool requested() const override { return m_worker.stop_requested(); }
        bool sleep(int interval_ms) const override { return m_worker.pause(interval_ms); }
        void writing(bool in_progress) const override { m_worker.m_writing = in_progress; }

    private:
        SM_A &m_worker;
    };
    // The pending request if it was made for the current identification, cleared when taken;
    // a request for another identification is dropped, a comparison reported as stale_request.
    int take_request();
    // A request taken is carried out only where the session offers it.
    int admitted(int taken);
    static constexpr int stale_request = -1;

    mutable QMutex mutex;
    QWaitCondition m_wake;
    int request = no_request;
    bool stop = false;
    bool m_bus_changed = false;
    quint64 m_request_identification = 0;
    quint64 m_identification = 0;
    DeviceInfo m_published;
    QString m_published_serial;
    Judgement m_published_judgement;
    QString m_unfinished_write;
    QString m_unchecked_write;
    std::atomic<bool> m_writing { false };
    // The error text of the failed identification that led to A7.
    QString m_error_text;
    // The device of the listing that was identified last.
    ListedDevice m_device;
    Stop m_stop { *this };
    UnitEngine m_engine;
    // The device's upgrade; touched by the worker thread only once it runs.
    UpgradeSession m_session;
    // The readiness last reported; touched by the worker thread only.
    int m_hint = 0;
    int m_hint_count = 0;
    // Emits sig_Readiness when it changes, with the tool's own words in the log.
    void report_readiness(int hint, int count, const QString &errors = QString());
};
