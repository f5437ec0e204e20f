/*
 * Checks the command line of the upgrade program at two levels. Inside the test process,
 * parse_options, select_tool and prepare_payload are called directly and judged by their results
 * and by the log lines that a LogRecorder catches. For wrong arguments, help and the version, the
 * built program is started as a child without a display and judged by its exit status and output.
 * A slot ending in _data fills the table that the slot of the same name reads, one row per run,
 * with QFETCH.
 */
#include "device/simulator.h"
#include "device/toolrunner.h"
#include "device/workarea.h"
#include "startup/options.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QProcess>
#include <QtTest>

class tst_Options : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { init_resources(); }

    void switches_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("simulator");
        QTest::addColumn<bool>("log_window");
        QTest::addColumn<QString>("trace");
        // The trace tells which switches were given, not which one won: in the row with -s and -S
        // it reports both as true, while the expected simulator value is false. The two-argument
        // arg() fills %1 and %2 together.
        const QString trace = QStringLiteral(
            "Initial value of 'simulator::use'=false, isSet('-s')=%1, isSet('-S')=%2");
        QTest::newRow("none") << QStringList() << false << false << trace.arg("false", "false");
        QTest::newRow("-s") << QStringList { "-s" } << true << false << trace.arg("true", "false");
        QTest::newRow("long forms") << QStringList { "--use-simulator", "--use-log-window" } << true
                                    << true << trace.arg("true", "false");
        QTest::newRow("-S wins over -s")
            << QStringList { "-s", "-S" } << false << false << trace.arg("true", "true");
        QTest::newRow("-sl together")
            << QStringList { "-sl" } << true << true << trace.arg("true", "false");
        QTest::newRow("-l alone") << QStringList { "-l" } << false << true
                                  << trace.arg("false", "false");
    }

    void switches()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, simulator);
        QFETCH(bool, log_window);
        QFETCH(QString, trace);
        // This global outlives a row. The long forms row leaves it true, and the -S row after it
        // expects false, so each run starts from a known value.
        use_log_window = false;
        LogRecorder log;
        // The program name takes the first place, as in a real argument list, so the rows hold
        // just what follows it.
        const Switches switches = parse_options(QStringList { "velkora-upgrade" } + arguments);
        QCOMPARE(switches.use_simulator, simulator);
        QCOMPARE(switches.use_log_window, log_window);
        QCOMPARE(use_log_window, log_window);
        // Comparing whole lists also fails on a second debug message, not just on a wrong text.
        QCOMPARE(log.texts(QtDebugMsg), QStringList { trace });
    }

    void select_tool_sets_directory_in_real_mode_only()
    {
        LogRecorder log;
        const DfuTool simulated = select_tool(true);
        QVERIFY(simulated.simulated());
        QVERIFY(simulated.directory().isEmpty());
        const DfuTool real = select_tool(false);
        QVERIFY(!real.simulated());
        QCOMPARE(real.directory(), work_dir.path());
        // The recorder was there before the first call, so the list holds both messages in call
        // order, simulator first.
        QCOMPARE(log.texts(QtInfoMsg),
                 (QStringList { "Will use simulator (i.e. option 'use_simulator).",
                                "Will use real device (i.e. no option 'use_simulator'.)" }));
    }

    void platform_texts()
    {
        QCOMPARE(platform_text(Linux), QStringLiteral("Linux"));
        QCOMPARE(platform_text(macOS), QStringLiteral("macOS"));
        QCOMPARE(platform_text(windows), QStringLiteral("windows"));
        QCOMPARE(platform_text(unknown), QStringLiteral("unknown"));
        // A value that matches none of the four above gives an empty text.
        QCOMPARE(platform_text(BuildPlatform(7)), QString());
        QCOMPARE(build_platform(), Linux);
    }

    void prepare_payload_runs_the_work_area_tool()
    {
        LogRecorder log;
        const DfuTool tool = DfuTool::in_directory(work_dir.path());
        // The scope object has a name so that it lives to the end of the test; an unnamed
        // temporary would be gone before prepare_payload runs.
        const ToolScope installed(tool);
        prepare_payload();
        const QStringList infos = log.texts(QtInfoMsg);
        QCOMPARE(infos.first(),
                 QStringLiteral("Compiled for platform (OS): Linux with 'DEBUG' not defined"));
        QVERIFY(log.texts(QtDebugMsg).contains(QStringLiteral("Extracted  \"dfu-util.exe\"")));
        QVERIFY(QFileInfo(tool_executable_path()).isExecutable());
        // Debian ships dfu-util 0.11, so the test reports the tool's own text.
        const QString start = QStringLiteral("Start  \"%1\" (\"-V\")").arg(tool_executable_path());
        QVERIFY2(infos.contains(start), qPrintable(infos.join('\n')));
        // The prefix stops after 0.1, so both 0.10 and 0.11 pass.
        QVERIFY(infos.last().startsWith(
            QStringLiteral("Result of execution test: status was ok and output: \"dfu-util 0.1")));
    }

    // As over ssh without X forwarding: no display, the platform that needs one.
    static void startWithoutDisplay(QProcess &program, const QStringList &arguments)
    {
        // QtTest does not run this slot as a test because it takes parameters. The child keeps the
        // rest of the system environment, such as its search paths.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // With xcb forced and no display to reach, creating a GUI application aborts the child. A
        // normal exit in the callers therefore shows that it ended before that point.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(TEST_BINARY_DIR "/velkora-upgrade"), arguments);
    }

    void bad_command_lines_exit_1_without_window_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("told");
        QTest::newRow("unknown") << QStringList { "--bogus" } << QByteArray("Unknown option");
        QTest::newRow("unknown short") << QStringList { "-x" } << QByteArray("Unknown option");
        QTest::newRow("unknown beside a known one")
            << QStringList { "-s", "--no-such-option" } << QByteArray("Unknown option");
        QTest::newRow("stray argument")
            << QStringList { "stray" }
            << QByteArray("velkora-upgrade: Unexpected argument 'stray'.");
        QTest::newRow("stray beside a known one")
            << QStringList { "-l", "stray" } << QByteArray("Unexpected argument 'stray'");
    }

    void bad_command_lines_exit_1_without_window()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, told);
        QProcess program;
        startWithoutDisplay(program, arguments);
        // start() does not wait for the child. This fails if the program could not be started or
        // runs longer than 10 s.
        QVERIFY(program.waitForFinished(10000));
        // Checked before the exit code, which has no meaning after a crash.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        // Ends in option parsing, before the device side or a window exists.
        const QByteArray errors = program.readAllStandardError();
        QVERIFY2(errors.contains(told), errors.constData());
        // select_tool logs a line with these words in both modes, so their absence shows that no
        // tool was chosen.
        QVERIFY(!errors.contains("Will use"));
    }

    // Help and the version are answered, with status 0, before anything else happens.
    void help_and_version_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("answer");
        // The two help rows look for different switches, so together they check that both are
        // listed. The version rows stop after "1." and leave the rest of the number free.
        QTest::newRow("--help") << QStringList { "--help" } << "--use-simulator";
        QTest::newRow("-h") << QStringList { "-h" } << "--use-log-window";
        QTest::newRow("--version") << QStringList { "--version" } << "velkora-upgrade 1.";
        QTest::newRow("-v") << QStringList { "-v" } << "velkora-upgrade 1.";
    }

    void help_and_version()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, answer);
        QProcess program;
        startWithoutDisplay(program, arguments);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The answers must come on standard output, unlike the complaints about bad command lines,
        // which are read from standard error.
        const QString printed = QString::fromUtf8(program.readAllStandardOutput());
        QVERIFY2(printed.contains(answer), qPrintable(printed));
        QVERIFY(!program.readAllStandardError().contains("Will use"));
    }
};

// This main() creates a QCoreApplication, so the test program needs no display either.
QTEST_GUILESS_MAIN(tst_Options)
#include "tst_options.moc"
