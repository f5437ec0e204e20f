// A program whose work area cannot be made (the temporary directory is a plain file, or with
// VELKORA_TEST_TMPDIR_MISSING set, does not exist) starts
// no tool at all, in real and in simulator mode, touches no file outside a work area, and says
// why in the window.

#include "device/memoryoperations.h"
#include "device/simulator.h"
#include "device/toolrunner.h"
#include "device/workarea.h"
#include "info/identification.h"
#include "startup/options.h"
#include "support/apprun.h"
#include "support/files.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QtTest>

class tst_NoWorkArea : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pathsAreEmpty();
    void noToolStarts_data();
    void noToolStarts();
    void windowTellsWhy();
    void windowTellsWhyADirectoryIsRefused();

private:
    QTemporaryDir m_dir;
    // Path the fake dfu-util touches when it runs. The test itself does not create it, so its
    // absence after a slot shows that the script was not started.
    QString m_marker;
    // TMPDIR as it was before initTestCase changed it. windowTellsWhy puts it back while it builds
    // its AppRun.
    QByteArray m_tmpdir;
    // What TMPDIR names for the program: no directory.
    QString m_no_directory;
};

void tst_NoWorkArea::initTestCase()
{
    init_resources();
    QVERIFY(m_dir.isValid());
    // A stand-in dfu-util on the search path that leaves a mark when anything starts it.
    m_marker = m_dir.filePath(QStringLiteral("started"));
    QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
    const QString fake = m_dir.filePath(QStringLiteral("bin/dfu-util"));
    QVERIFY(write_file(fake, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(m_marker).toUtf8()));
    // Without the execute bit a search of PATH would pass over the script, and a missing marker
    // would prove nothing.
    QVERIFY(QFile::setPermissions(fake, QFile::permissions(fake) | QFileDevice::ExeUser));
    // Put in front of the old PATH and not in its place: the script is found before an installed
    // dfu-util, while its own `touch` is still found further along.
    qputenv("PATH",
            QFile::encodeName(m_dir.filePath(QStringLiteral("bin"))) + ':' + qgetenv("PATH"));

    m_tmpdir = qgetenv("TMPDIR");
    if (qEnvironmentVariableIsSet("VELKORA_TEST_TMPDIR_MISSING")) {
        m_no_directory = m_dir.filePath(QStringLiteral("missing"));
    } else {
        // A plain file as the parent makes creating a directory below it fail even for root, which
        // removing write permission would not.
        m_no_directory = m_dir.filePath(QStringLiteral("not-a-directory"));
        QVERIFY(write_file(m_no_directory, "x"));
    }
    qputenv("TMPDIR", QFile::encodeName(m_no_directory));
    qputenv("VELKORA_SIM_STATE", QFile::encodeName(m_dir.filePath(QStringLiteral("sim"))));
    // Confirms the setup the other slots rest on: the work area has failed, and it was looked for
    // under the path just put in TMPDIR.
    QVERIFY(!work_dir.isValid());
    QCOMPARE(WorkDir::parentPath(), m_no_directory);
}

void tst_NoWorkArea::pathsAreEmpty()
{
    // Each id has to give an empty string and not a bare file name, which would resolve against
    // the current directory.
    for (PayloadFile id : payload_files.keys())
        QCOMPARE(work_path(id), QString());
    QCOMPARE(tool_executable_path(), QString());
    LogRecorder log;
    QVERIFY(!extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, false));
    // Three files are asked for but one message is expected, so the failure is reported once and
    // not per file.
    QCOMPARE(log.texts(QtInfoMsg).size(), 1);
    QVERIFY(log.texts(QtInfoMsg).first().startsWith(
        QStringLiteral("Failed to create temporary directory:")));
}

void tst_NoWorkArea::noToolStarts_data()
{
    QTest::addColumn<bool>("simulator");
    QTest::newRow("real mode") << false;
    QTest::newRow("simulator mode") << true;
}

void tst_NoWorkArea::noToolStarts()
{
    QFETCH(bool, simulator);
    const DfuTool tool = simulator ? simulator::setup_simulator(true) : select_tool(false);
    // Named so that it lives to the end of the row. An unnamed temporary would be destroyed at the
    // end of its own statement, before the calls below.
    const ToolScope installed(tool);

    LogRecorder log;
    QVERIFY(!execution_test());
    QCOMPARE(run_tool(cmd_list).exit_code, -1);
    DeviceInfo info;
    QVERIFY(identify_device(info).exit_code != 0);
    QVERIFY(download_fw(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin"), QStringLiteral("1"))
            != 0);
    // The second path is empty here, as pathsAreEmpty checks, and a comparison with nothing has to
    // count as a failure.
    QVERIFY(!verify_fw(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin"), work_path(uploaded_fw)));

    QVERIFY(!QFile::exists(m_marker));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("sim"))));
    // The anchor and the trailing space pick out lines that announce a launch; the "Failed to
    // start" lines required below do not match.
    QCOMPARE(log.texts(QtInfoMsg).filter(QRegularExpression(QStringLiteral("^Start "))),
             QStringList());
    QVERIFY(!log.texts(QtInfoMsg).filter(QStringLiteral("Failed to start")).isEmpty());
}

void tst_NoWorkArea::windowTellsWhy()
{
    // The run's own files go to the usual temporary directory; only the program gets the file.
    const QByteArray no_directory = qgetenv("TMPDIR");
    qputenv("TMPDIR", m_tmpdir);
    AppRun run;
    qputenv("TMPDIR", no_directory);
    run.setEnv(QStringLiteral("TMPDIR"), m_no_directory);
    run.setEnv(QStringLiteral("PATH"), QString::fromLocal8Bit(qgetenv("PATH")));
    QVERIFY(run.start(QString(),
                      { QStringLiteral("status=Cannot create a work folder"),
                        QStringLiteral("wait=1500"), QStringLiteral("close") }));
    VERIFY_CLEAN_END(run, 60000);
    const QString status = run.last(QStringLiteral("status"));
    VERIFY_RUN(status.contains(m_no_directory), run, status);
    // Told from the first status line on, never as a missing device.
    const QString told = run.values(QStringLiteral("status")).join(QLatin1Char('\n'));
    VERIFY_RUN(!told.contains(QLatin1String("No device found"))
                   && !told.contains(QLatin1String("Micro B")),
               run, told);
    VERIFY_RUN(
        run.errorText().contains(QLatin1String("Device tool: cannot run (work_area_unusable)")),
        run, QString());
    QCOMPARE(run.values(QStringLiteral("button")), QStringList { QStringLiteral("disabled") });
    QVERIFY(!QFile::exists(m_marker));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing"))));
    const QString log = run.errorText();
    QVERIFY(log.contains(QStringLiteral("Failed to create temporary directory:")));
    QVERIFY(!log.contains(QStringLiteral("Starting sm_A")));
}

// A directory others may change is refused as a place for the work area: the window names it
// and the reason, and makes nothing there.
void tst_NoWorkArea::windowTellsWhyADirectoryIsRefused()
{
    const QByteArray no_directory = qgetenv("TMPDIR");
    qputenv("TMPDIR", m_tmpdir);
    AppRun run;
    qputenv("TMPDIR", no_directory);
    const QString open = m_dir.filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkpath(open));
    QVERIFY(QFile::setPermissions(open,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner | QFileDevice::WriteGroup
                                      | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::WriteOther | QFileDevice::ExeOther));
    run.setEnv(QStringLiteral("TMPDIR"), open);
    run.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), QString());
    run.setEnv(QStringLiteral("PATH"), QString::fromLocal8Bit(qgetenv("PATH")));
    QVERIFY(run.start(QString(),
                      { QStringLiteral("status=Cannot create a work folder"),
                        QStringLiteral("wait=1500"), QStringLiteral("close") }));
    VERIFY_CLEAN_END(run, 60000);
    const QString status = run.last(QStringLiteral("status"));
    VERIFY_RUN(status.contains(open) && status.contains(QStringLiteral("no sticky bit")), run,
               status);
    // (Qt makes its own runtime directory there when XDG_RUNTIME_DIR names none.)
    QCOMPARE(QDir(open).entryList({ QStringLiteral("upgrade_*") }, QDir::AllEntries | QDir::Hidden),
             QStringList());
    QVERIFY(!QFile::exists(m_marker));
}

QTEST_GUILESS_MAIN(tst_NoWorkArea)
#include "tst_noworkarea.moc"
