#pragma once
// Points the device commands at the simulator script, with a private state directory, for
// as long as the object lives; the command table and the environment are restored after.

#include "device/simulator.h"
#include "device/toolrunner.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

class SimulatorSession
{
public:
    explicit SimulatorSession(const QString &config = QString(), bool fast_progress = true)
        : m_table(command_table)
        , m_had_state(qEnvironmentVariableIsSet("VELKORA_SIM_STATE"))
        , m_state_env(qgetenv("VELKORA_SIM_STATE"))
    {
        qputenv("VELKORA_SIM_STATE", QFile::encodeName(m_state.path()));
        simulator::setup_simulator(fast_progress);
        if (!config.isEmpty())
            m_setup_code = simulator::setup_simulation_config(config);
    }
    ~SimulatorSession()
    {
        command_table = m_table;
        if (m_had_state)
            qputenv("VELKORA_SIM_STATE", m_state_env);
        else
            qunsetenv("VELKORA_SIM_STATE");
    }
    SimulatorSession(const SimulatorSession &) = delete;
    SimulatorSession &operator=(const SimulatorSession &) = delete;

    // Exit code of choosing the configuration; 0 when it was set up.
    int setup_code() const { return m_setup_code; }
    QString state_path() const { return m_state.path(); }
    static QString image_path(const QString &name)
    {
        return simulator::simulator_directory() + QStringLiteral("/images/") + name
                + QStringLiteral(".bin");
    }

private:
    QTemporaryDir m_state;
    QMap<ToolCommand, CommandSpec> m_table;
    bool m_had_state;
    QByteArray m_state_env;
    int m_setup_code = 0;
};
