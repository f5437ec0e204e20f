/*
 * Checks the simulated dfu-util: the command table that redirects calls to its script, and what
 * the script prints, returns and stores for each prepared configuration. The helpers run the
 * script as a separate process and hand back its exit code and both output streams, while a few
 * tests go through the application's own tool functions. The simulated device keeps its state
 * between script runs, so a test prepares a configuration first and then reads back what its
 * earlier commands left. Uploaded files share one temporary directory and need distinct names,
 * because an upload refuses to overwrite.
 */
#include "device/devicediscovery.h"
#include "device/simulator.h"
#include "support/files.h"
#include "support/logrecorder.h"
#include "support/shardedmain.h"
#include "support/simulatorsession.h"
#include "support/threadjoin.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// The code stays -1 unless the script exits normally, so a timeout, a crash or a failed start
// cannot pass for success.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the script as a person would from a shell.
Run run_script(const QStringList &arguments)
{
    QProcess process;
    process.start(simulator::simulator_script_path(), arguments);
    Run run;
    // Also false when the script could not be started; both cases return -1 with empty output.
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed process to be gone, since a QProcess must not be destroyed while
        // its process still runs.
        process.waitForFinished();
        return run;
    }
    // exitCode() means nothing after a crash, so the exit status is looked at first.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Builds the command line in the same order as the rewritten table: the simulator's own options,
// then dfu-util's. list() thus becomes --dfu-util-command list --fast-progress -d 0483 -l.
Run device_command(const QString &name, const QStringList &arguments, bool fast = true)
{
    QStringList all = { QStringLiteral("--dfu-util-command"), name };
    if (fast)
        all << QStringLiteral("--fast-progress");
    return run_script(all + QStringList { QStringLiteral("-d"), QStringLiteral("0483") }
                      + arguments);
}

Run list()
{
    return device_command(QStringLiteral("list"), { QStringLiteral("-l") });
}

// The alternate setting picks both the command name and the -a value, so the two always agree: 2
// reads the OTP area, and the tests use 0 for flash. The range is an address and a length, such as
// 0x08000000:2048.
Run upload(int alt, const QString &range, const QString &file)
{
    return device_command(alt == 2 ? QStringLiteral("upload_OTP") : QStringLiteral("upload_FW"),
                          { QStringLiteral("-a"), QString::number(alt), QStringLiteral("-s"), range,
                            QStringLiteral("-U"), file });
}

// With ":leave" the device is asked to leave DFU mode after the write. It then drops out of the
// listing for a while, so a caller must wait for it before the next command.
Run download(const QString &image, bool fast = true)
{
    return device_command(QStringLiteral("download_FW"),
                          { QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                            QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image },
                          fast);
}

const QByteArray banner = "dfu-util 0.11\n\n"
                          "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                          "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                          "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                          "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

// The directory macro has to expand to a string literal, as it is joined to the file name at
// compile time.
const QString embedded_image = QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin");

// Every line dfu-util writes on standard error carries its name, but the state line of a
// failed write, which it prints without.
bool stderr_like_dfu_util(const QByteArray &err)
{
    // The text after the final newline is an empty piece, so empty lines are let through; no
    // output at all passes too.
    for (const QByteArray &line : err.split('\n')) {
        if (!line.isEmpty() && !line.startsWith("dfu-util: ") && !line.startsWith("DFU state("))
            return false;
    }
    return true;
}

} // namespace

class tst_Simulator : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_files;
    QString file(const QString &name) const { return m_files.filePath(name); }

private slots:
    void initTestCase()
    {
        // When initTestCase() fails, Qt Test runs none of the other tests, so a missing script is
        // reported once here.
        QVERIFY(m_files.isValid());
        QVERIFY(QDir::isAbsolutePath(simulator::simulator_directory()));
        QVERIFY2(QFileInfo(simulator::simulator_script_path()).isExecutable(),
                 qPrintable(simulator::simulator_script_path()));
    }

    void command_table_rewrite_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::newRow("normal progress") << false;
        QTest::newRow("fast progress") << true;
    }

    void command_table_rewrite()
    {
        QFETCH(bool, fast);
        // Two keys share upload_FW: the script is told the kind of read, and the arguments that
        // follow tell how much to read.
        const QMap<ToolCommand, QString> names = {
            { cmd_version, "version" },
            { cmd_list, "list" },
            { cmd_upload_otp, "upload_OTP" },
            { cmd_upload_fw_info, "upload_FW" },
            { cmd_upload_fw, "upload_FW" },
            { cmd_download_fw, "download_FW" },
            { cmd_setup_config, "setup_prepared_config" },
        };
        const DfuTool tool = simulator::setup_simulator(fast);
        QVERIFY(tool.simulated());
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            const CommandSpec entry = tool.command(it.key());
            QCOMPARE(entry.program, simulator::simulator_script_path());
            QStringList expected = { QStringLiteral("--dfu-util-command"), it.value() };
            if (fast)
                expected << QStringLiteral("--fast-progress");
            // The standard arguments must follow the simulator's options unchanged.
            QCOMPARE(entry.arguments,
                     expected + DfuTool::standard_commands().value(it.key()).arguments);
        }
    }

    void setup_config_without_the_simulator_runs_the_tool()
    {
        // The rest of this test holds only while no simulator is installed, so that is checked
        // first.
        QCOMPARE(current_tool().command(cmd_setup_config).program, QStringLiteral("dfu-util"));
        LogRecorder log;
        const int code = simulator::setup_simulation_config(QStringLiteral("upgradable"));
        QVERIFY(code != 0); // the real tool does not know the word
        const QStringList logged = log.texts(QtInfoMsg);
        QVERIFY2(logged.contains(QStringLiteral("Start  \"dfu-util\" (\"upgradable\")")),
                 qPrintable(logged.join('\n')));
        QVERIFY(logged.contains(
            QStringLiteral("Failed to setup simulation config  \"upgradable\" with code %1")
                .arg(code)));
    }

    void unknown_configuration_fails()
    {
        // The recorder has to exist before the session, whose constructor already runs the setup
        // and logs its failure.
        LogRecorder log;
        SimulatorSession session(QStringLiteral("no_such_config"));
        QCOMPARE(session.setup_code(), 64);
        QVERIFY(log.texts(QtInfoMsg).contains(
            QStringLiteral("Failed to setup simulation config  \"no_such_config\" with code 64")));
    }

    void execution_test_passes()
    {
        SimulatorSession session;
        QVERIFY(execution_test());
    }

    // What a reader of dfu-util's output sees for each configuration, from the script run
    // by hand: the listing always succeeds, reads succeed or fail with the tool's code.
    void configurations_by_hand_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("otp_code");
        QTest::addColumn<int>("fw_code");
        // Configurations whose fault lies in the write belong here as well: their listing and both
        // reads succeed.
        const QStringList one_device = {
            "upgradable",       "blank_otp",        "blank_device",     "other_product",
            "otp_byte_35",      "unlisted_product", "current_firmware", "current_revision_corrupt",
            "foreign_firmware", "erased_flash",     "write_fails",      "leave_reports_error",
        };
        for (const QString &config : one_device)
            QTest::newRow(qPrintable(config)) << config << int(one_dfu_device) << 0 << 0;
        QTest::newRow("no_device") << "no_device" << int(no_dfu_device) << 74 << 74;
        // Only the OTP read fails, which shows that the two reads are decided separately.
        QTest::newRow("otp_read_fails") << "otp_read_fails" << int(one_dfu_device) << 74 << 0;
        // The listing succeeds and shows both devices, but a read cannot choose between them and
        // fails.
        QTest::newRow("two_devices") << "two_devices" << int(multiple_dfu_devices) << 74 << 74;
        QTest::newRow("eight_lines") << "eight_lines" << int(invalid_dfu_device) << 74 << 74;
    }

    void configurations_by_hand()
    {
        QFETCH(QString, config);
        QFETCH(int, listed);
        QFETCH(int, otp_code);
        QFETCH(int, fw_code);
        SimulatorSession session;
        // Called without device_command(), because the setup word takes none of dfu-util's
        // options.
        const Run setup = run_script({ QStringLiteral("setup_prepared_config"), config });
        QCOMPARE(setup.code, 0);

        const Run listing = list();
        QCOMPARE(listing.code, 0);
        QVERIFY(listing.out.startsWith(banner));
        QCOMPARE(int(parse_device_list(QString::fromUtf8(listing.out)).classification), listed);

        // The configuration is part of the name, so one row's file does not block the next row's
        // upload.
        const QString otp = file(QStringLiteral("otp-%1.bin").arg(config));
        const Run otp_read = upload(2, QStringLiteral("0x1FFF7800:512"), otp);
        QCOMPARE(otp_read.code, otp_code);
        QVERIFY(otp_read.out.startsWith(banner));
        QVERIFY2(stderr_like_dfu_util(otp_read.err), otp_read.err.constData());
        if (otp_code == 0)
            QCOMPARE(QFileInfo(otp).size(), qint64(512));

        const QString info = file(QStringLiteral("info-%1.bin").arg(config));
        const Run info_read = upload(0, QStringLiteral("0x08000000:2048"), info);
        QCOMPARE(info_read.code, fw_code);
        QVERIFY2(stderr_like_dfu_util(info_read.err), info_read.err.constData());
        if (fw_code == 0) {
            QVERIFY(info_read.out.endsWith("100%         2048 bytes\nUpload done.\n"));
            QCOMPARE(QFileInfo(info).size(), qint64(2048));
        }
    }

    void reads_cut_memory_at_the_address()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        const QByteArray flash
            = read_file(SimulatorSession::image_path(QStringLiteral("fw_older")));
        const QByteArray otp = read_file(SimulatorSession::image_path(QStringLiteral("otp_132")));
        // The lock-byte check below needs this exact size, as it expects the extra bytes to start
        // at offset 512.
        QCOMPARE(otp.size(), 512);

        // 0x08000101 lies 0x101 = 257 bytes into flash, so the file must hold image bytes 257 to
        // 306. An odd address also shows that reads need no alignment.
        QCOMPARE(upload(0, QStringLiteral("0x08000101:50"), file(QStringLiteral("part.bin"))).code,
                 0);
        QCOMPARE(read_file(file(QStringLiteral("part.bin"))), flash.mid(0x101, 50));
        // Past the image the flash is erased.
        const QString tail = file(QStringLiteral("tail.bin"));
        QCOMPARE(upload(0, QStringLiteral("0x08000000:%1").arg(flash.size() + 10), tail).code, 0);
        QCOMPARE(read_file(tail), flash + QByteArray(10, '\xff'));
        // The OTP area is followed by its 16 lock bytes.
        const QString block = file(QStringLiteral("otp528.bin"));
        QCOMPARE(upload(2, QStringLiteral("0x1FFF7800:528"), block).code, 0);
        QCOMPARE(read_file(block), otp + QByteArray(16, '\xff'));

        // Alternate setting 2 covers the OTP area, not flash, so a flash address is refused even
        // though it is readable through setting 0.
        const Run outside
            = upload(2, QStringLiteral("0x08000000:16"), file(QStringLiteral("x.bin")));
        QCOMPARE(outside.code, 64);
        QVERIFY(outside.err.contains("dfu-util: Page at 0x08000000 is not readable\n"));
    }

    void existing_upload_file_is_kept()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        const QString target = file(QStringLiteral("exists.bin"));
        QFile existing(target);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
        existing.close();
        const Run run = upload(0, QStringLiteral("0x08000000:2048"), target);
        QCOMPARE(run.code, 73);
        QCOMPARE(run.err,
                 QByteArray("dfu-util: Cannot open file ") + target.toUtf8()
                     + " for writing: File exists\n");
        // The file is opened only after the device has been queried, so the usual output up to the
        // transfer size still appears.
        QVERIFY(run.out.endsWith("Device returned transfer size 2048\n"));
        QCOMPARE(read_file(target), QByteArray("old"));
    }

    void write_leaves_and_comes_back_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("out_end");
        QTest::newRow("upgradable")
            << "upgradable" << 0
            << QByteArray("File downloaded successfully\nSubmitting leave "
                          "request...\nTransitioning to dfuMANIFEST state\n");
        // The image is fully written although the code is 74: only the reply to the leave request
        // fails. The output therefore stops one line earlier, and the test below expects the
        // device to return with the new image all the same.
        QTest::newRow("leave_reports_error")
            << "leave_reports_error" << 74
            << QByteArray("File downloaded successfully\nSubmitting leave request...\n");
    }

    void write_leaves_and_comes_back()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(QByteArray, out_end);
        SimulatorSession session(config);
        const QByteArray image = read_file(embedded_image);
        const Run run = download(embedded_image);
        QCOMPARE(run.code, code);
        QVERIFY2(run.out.endsWith(out_end), run.out.right(200).constData());
        QVERIFY2(stderr_like_dfu_util(run.err), run.err.constData());
        // The message must appear exactly when the code is not zero, so a clean write that prints
        // it fails too.
        QCOMPARE(run.err.contains("dfu-util: Error during download get_status\n"), code != 0);

        QElapsedTimer absent;
        absent.start();
        // Must come before the retry below, which would otherwise succeed at once on a device that
        // never left.
        QVERIFY(!list().out.contains("Found DFU"));
        // The macro evaluates its expression again on each try, so every try runs the script anew.
        QTRY_VERIFY_WITH_TIMEOUT(list().out.contains("Found DFU"), 5000);
        QVERIFY2(absent.elapsed() >= 500, qPrintable(QString::number(absent.elapsed())));
        // Re-enumerated: the next device number, the same serial.
        const QByteArray listing = list().out;
        QVERIFY(listing.contains("devnum=6,"));
        QCOMPARE(parse_device_list(QString::fromUtf8(listing)).serials,
                 QStringList { QStringLiteral("3276375E3231") });
        const QString back = file(QStringLiteral("back-%1.bin").arg(config));
        QCOMPARE(upload(0, QStringLiteral("0x08000000:%1").arg(image.size()), back).code, 0);
        QVERIFY(read_file(back) == image);
    }

    void failed_write_leaves_part_of_the_image()
    {
        SimulatorSession session(QStringLiteral("write_fails"));
        const QByteArray image = read_file(embedded_image);
        const Run run = download(embedded_image);
        QCOMPARE(run.code, 74);
        QVERIFY2(run.out.endsWith(" bytes failed!\n"), run.out.right(200).constData());
        QVERIFY(
            run.err.endsWith("DFU state(10) = dfuERROR, status(3) = Device is unable to write "
                             "memory\ndfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"));
        // No leave: the device stays, holding the written start of the image, the rest erased.
        const QString back = file(QStringLiteral("partial.bin"));
        QCOMPARE(upload(0, QStringLiteral("0x08000000:%1").arg(image.size()), back).code, 0);
        const QByteArray flash = read_file(back);
        // Takes the first 2048 erased bytes in a row as the end of the written part; 4096, for
        // example, means two chunks went in. This relies on the written part holding no such run
        // and not ending in 0xff, which would move the index off the chunk boundary.
        const int written = flash.indexOf(QByteArray(2048, '\xff'));
        // Rules out -1, where no erased run was found, and 0, where nothing was written.
        QVERIFY2(written > 0 && written < image.size(), qPrintable(QString::number(written)));
        QCOMPARE(written % 2048, 0);
        QVERIFY(flash.left(written) == image.left(written));
        QVERIFY(flash.mid(written) == QByteArray(image.size() - written, '\xff'));
    }

    void fast_progress_shortens_the_write()
    {
        SimulatorSession session(QStringLiteral("upgradable"));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(download(embedded_image, false).code, 0);
        const qint64 slow = timer.elapsed();
        // The best of three fast writes allows for a loaded machine.
        qint64 fast = std::numeric_limits<qint64>::max();
        // Stops at the first write under a second: with 1200 ms and then 800 ms, the third attempt
        // is skipped and 800 is kept.
        for (int attempt = 0; attempt < 3 && fast >= 1000; ++attempt) {
            // The previous write made the device leave, so the next one has to wait until it is
            // listed again.
            QTRY_VERIFY_WITH_TIMEOUT(list().out.contains("Found DFU"), 5000);
            // Restarted after the wait, so the device's absence is not counted as writing time.
            timer.restart();
            QCOMPARE(download(embedded_image, true).code, 0);
            fast = std::min(fast, timer.elapsed());
        }
        QVERIFY2(slow >= 3000 && fast < 1000,
                 qPrintable(QStringLiteral("slow %1 ms, fast %2 ms").arg(slow).arg(fast)));
    }

    void hang_is_ended_by_a_cancel()
    {
        SimulatorSession session(QStringLiteral("hang"));
        ToolResult result;
        // The command runs in a thread of its own so that it can be interrupted from here. The
        // result is declared before the thread because the lambda writes to it by reference.
        std::unique_ptr<QThread> thread(
            QThread::create([&result] { result = run_tool(cmd_list); }));
        thread->start();
        // False means the thread is still running after a second, which proves that the command
        // really hangs before it is cancelled.
        QVERIFY(!thread->wait(1000));
        thread->requestInterruption();
        // The result may be read only after this join, as nothing else orders the thread's write
        // before the read below.
        QVERIFY(join_thread(thread.get(), 5000));
        QCOMPARE(result.exit_code, -1);
        // Only the next command hung.
        QVERIFY(!list_devices().not_exactly_one);
    }
};

VELKORA_SHARDED_GUILESS_MAIN(tst_Simulator)
#include "tst_simulator.moc"
