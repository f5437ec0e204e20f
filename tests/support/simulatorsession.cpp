/*
 * Points VELKORA_SIM_STATE at a temporary directory of the session's own and puts the earlier
 * value back at the end. The constructor saves the variable before it overwrites it, and only then
 * chooses a configuration, so that the setup already finds the new directory in the environment.
 */
#include "support/simulatorsession.h"

#include "device/simulator.h"

#include <QDir>
#include <QFile>

#include <cstdio>

SimulatorSession::SimulatorSession(const QString &config, bool fast_progress)
    : m_tool(simulator::setup_simulator(fast_progress)),
      m_had_state(qEnvironmentVariableIsSet("VELKORA_SIM_STATE")),
      m_state_env(qgetenv("VELKORA_SIM_STATE"))
{
    qputenv("VELKORA_SIM_STATE", QFile::encodeName(m_state.path()));
    if (!config.isEmpty())
        m_setup_code = setup_config(config);
}

SimulatorSession::~SimulatorSession()
{
    // An unset variable and an empty one both read as an empty value, so the flag decides between
    // restoring and unsetting.
    if (m_had_state)
        qputenv("VELKORA_SIM_STATE", m_state_env);
    else
        qunsetenv("VELKORA_SIM_STATE");
}

int SimulatorSession::setup_config(const QString &config)
{
    return simulator::setup_simulation_config(config);
}

bool SimulatorSession::exchange_device(const QString &otp_image, const QByteArray &serial) const
{
    const QDir state(m_state.path());
    const QString otp_new = state.filePath(QStringLiteral("otp.new"));
    const QString serial_new = state.filePath(QStringLiteral("serial.new"));
    // QFile::copy() does not overwrite, so a file left from an earlier exchange would make it
    // fail.
    QFile::remove(otp_new);
    if (!QFile::copy(image_path(otp_image), otp_new))
        return false;
    QFile file(serial_new);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(serial + '\n') < 0)
        return false;
    // Closing writes out the buffered bytes before the file gets its final name.
    file.close();
    // On POSIX systems std::rename() replaces an existing target in one step, which
    // QFile::rename() refuses to do.
    const auto swap_in = [&state](const QString &from, const char *to) {
        return std::rename(QFile::encodeName(from).constData(),
                           QFile::encodeName(state.filePath(QLatin1String(to))).constData())
            == 0;
    };
    return swap_in(otp_new, "otp.bin") && swap_in(serial_new, "serial");
}

QString SimulatorSession::image_path(const QString &name)
{
    return simulator::simulator_directory() + QStringLiteral("/images/") + name
        + QStringLiteral(".bin");
}
