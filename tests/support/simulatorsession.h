#pragma once
// Installs the simulator script as the device tool, with a private state directory, for as
// long as the object lives; the tool before it and the environment are restored after.

#include "device/dfutool.h"

#include <QByteArray>
#include <QMap>
#include <QTemporaryDir>

class SimulatorSession {
public:
    explicit SimulatorSession(const QString &config = QString(), bool fast_progress = true);
    ~SimulatorSession();
    SimulatorSession(const SimulatorSession &) = delete;
    SimulatorSession &operator=(const SimulatorSession &) = delete;

    // Exit code of choosing the configuration in the constructor; 0 when it was set up.
    int setup_code() const { return m_setup_code; }
    // Chooses another prepared configuration; the exit code, 0 when it was set up.
    int setup_config(const QString &config);
    QString state_path() const { return m_state.path(); }
    // The simulator tool installed while the session lasts; a test may change it.
    DfuTool &tool() { return m_tool; }
    // Gives the simulated device another OTP image (a name under images/) and a new serial
    // number. Each file is swapped in with one rename, so that a listing running meanwhile
    // never sees a torn state.
    bool exchange_device(const QString &otp_image, const QByteArray &serial) const;

    // An image that the simulator ships, by name ("otp_132", "fw_older").
    static QString image_path(const QString &name);

private:
    QTemporaryDir m_state;
    DfuTool m_tool;
    ToolScope m_installed { m_tool };
    bool m_had_state;
    QByteArray m_state_env;
    int m_setup_code = 0;
};
