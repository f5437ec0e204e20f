/*
 * Runs /bin/sh scripts, and a few other small programs, in place of the device tool and checks
 * what run_tool() makes of them: exit code, output, hung text and log lines. A test gives m_tool a
 * command and its waits, starts a LogRecorder where it checks the log, and then runs the command.
 * The stop and cancel tests run it in a second thread, because run_tool() blocks while the test
 * must ask for the interruption. Waits are cut to fractions of a second and children sleep longer
 * than that, so the order of events follows from the times.
 */
#include "device/dfutool.h"
#include "device/toolrunner.h"
#include "support/logrecorder.h"
#include "support/threadjoin.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>

// Runs shell snippets as the device tool, so every kind of child can be shown.
class tst_ToolRunner : public QObject {
    Q_OBJECT

private:
    // The tool every run of this test uses; each test sets the commands it needs.
    DfuTool m_tool;
    // Declared after m_tool because it is built from it: members are built in this order and
    // destroyed in reverse, so the scope ends while the tool still exists. run_tool() is given
    // only a command, never the tool.
    const ToolScope m_installed { m_tool };

    // Sets cmd_version only, so a test using this must run that command. The script is one
    // argument of sh -c and needs no quoting of its own here.
    void use_shell(const QString &script)
    {
        m_tool.set_command(cmd_version,
                           { QStringLiteral("/bin/sh"), { QStringLiteral("-c"), script } });
    }

    // True once the process has no stat file under /proc or is a zombie. The state letter follows
    // the name in brackets, as in "123 (sleep) Z 1". A killed child can stay a zombie until its
    // parent collects it, so a check for the file alone could wait in vain.
    static bool process_gone(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        return stat.readAll().contains(") Z "); // a zombie no longer runs
    }

private slots:
    // Runs before each test function and each data row. Several tests shorten these waits, and a
    // 200 ms time-out left behind would change the next test's result. Commands and directories
    // are not reset here.
    void init()
    {
        m_tool.set_timeout_ms(30000);
        m_tool.set_second_waits_ms(20000, 30000);
        m_tool.set_write_limit_ms(600000);
    }

    void exit_codes_and_output_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::newRow("success") << "printf 'hello\\n'" << 0 << "hello\n";
        QTest::newRow("exit 74 keeps output") << "printf 'no device'; exit 74" << 74 << "no device";
        // The shell sends the signal to itself. A crash has no exit code of its own and gives -1,
        // while what was printed before it is kept.
        QTest::newRow("crash") << "printf 'before'; kill -SEGV $$" << -1 << "before";
        // The shell's printf turns \000 into a zero byte: five bytes are written, and the text
        // ends before the third.
        QTest::newRow("zero byte cuts output") << "printf 'ab\\000cd'" << 0 << "ab";
        // Octal 303 and 244 are the bytes c3 a4, which must come out as one character, not two.
        QTest::newRow("utf-8 output")
            << "printf '\\303\\244'" << 0 << QString::fromUtf8("\xc3\xa4");
        QTest::newRow("stderr is not output")
            << "printf 'out'; printf 'err' >&2; exit 3" << 3 << "out";
    }

    void exit_codes_and_output()
    {
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(QString, output);
        use_shell(script);
        LogRecorder log;
        const ToolResult result = run_tool(cmd_version);
        QCOMPARE(result.exit_code, code);
        QCOMPARE(result.output, output);
        // Only a code other than 0 is logged, and only once. The crash row counts too, with -1.
        const QStringList exits = log.texts(QtInfoMsg).filter(QStringLiteral("Exit with"));
        QCOMPARE(exits.size(), code == 0 ? 0 : 1);
        if (code != 0) {
            // The arguments are logged in quoted form, where a backslash appears doubled, so the
            // script is changed the same way before comparing. Passing script and output in one
            // arg() call keeps a percent sign and digit in the script from being taken for a place
            // marker.
            QCOMPARE(exits.first(),
                     QStringLiteral("Exit with %1 from \"/bin/sh\" (\"-c\", \"%2\") "
                                    "returned: \"%3\"")
                         .arg(code)
                         .arg(script.replace(QLatin1String("\\"), QLatin1String("\\\\")), output));
        }
    }

    void start_message_names_program_and_arguments()
    {
        // The arguments set with the command come first and those of the run follow: "-a" and then
        // "x y", which stays one argument in spite of its space.
        m_tool.set_command(cmd_upload_fw,
                           { QStringLiteral("/bin/echo"), { QStringLiteral("-a") } });
        m_tool.set_command(cmd_list, { QStringLiteral("/bin/echo"), {} });
        LogRecorder log;
        QCOMPARE(run_tool(cmd_upload_fw, { QStringLiteral("x y") }).output,
                 QStringLiteral("-a x y\n"));
        // This run must add no line: the list compared below holds only the start of
        // cmd_upload_fw.
        run_tool(cmd_list);
        QCOMPARE(log.texts(QtInfoMsg),
                 QStringList { QStringLiteral("Start  \"/bin/echo\" (\"-a\", \"x y\")") });
    }

    void tool_directory_prefixes_program()
    {
        QTemporaryDir dir;
        QFile tool(dir.filePath(QStringLiteral("fake.exe")));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\nprintf 'work area copy'\n");
        // Closing writes the buffered script out. It must also come before the run, since Linux
        // refuses to execute a file that is still open for writing.
        tool.close();
        tool.setPermissions(tool.permissions() | QFileDevice::ExeUser);
        // The command is named "fake" and the file "fake.exe": with a directory set, the run adds
        // both the directory and the suffix.
        m_tool.set_command(cmd_list, { QStringLiteral("fake"), {} });
        m_tool.set_directory(dir.path());
        const ToolResult result = run_tool(cmd_list);
        // Reset before the comparison, because a failing QCOMPARE leaves the function at once and
        // init() would not clear the directory for the next test.
        m_tool.set_directory(QString());
        QCOMPARE(result.output, QStringLiteral("work area copy"));
    }

    // The tool is started where its read-backs land, whatever directory the program runs in.
    void child_runs_in_the_work_directory()
    {
        QTemporaryDir dir;
        use_shell(QStringLiteral("pwd"));
        m_tool.set_work_directory(dir.path());
        const ToolResult result = run_tool(cmd_version);
        m_tool.set_work_directory(QString());
        // The temporary directory may be reached through a symbolic link, while the shell reports
        // the resolved path, so the canonical form is compared. trimmed() drops the line end that
        // pwd adds.
        QCOMPARE(result.output.trimmed(), QFileInfo(dir.path()).canonicalFilePath());
    }

    void arguments_relative_to_the_work_directory_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        // The folder has letters outside ASCII and a space, and the expected arguments no longer
        // contain them. The test below must use the same text.
        const QString area = QStringLiteral("C:/Users/\u0141ukasz \u017bak/Temp/upgrade_ab12");
        QTest::newRow("file in the work area") << QStringList { "-U", area + "/uploaded_OTP.bin" }
                                               << QStringList { "-U", "uploaded_OTP.bin" };
        QTest::newRow("a unit's own folder")
            << QStringList { area + "/unit-1-2/uploaded_FW.bin" }
            << QStringList { QDir::toNativeSeparators("unit-1-2/uploaded_FW.bin") };
        // The work area is matched whatever its case and whichever way its slashes lean. The file
        // name here is in lower case already, so the row does not show what happens to the case of
        // the rest.
        QTest::newRow("backslashes and another case")
            << QStringList { QString(area).replace('/', '\\').toLower() + "\\firmware.bin" }
            << QStringList { "firmware.bin" };
        QTest::newRow("options and addresses stay")
            << QStringList { "-d", "0483", "-s", "0x08000000:2048" }
            << QStringList { "-d", "0483", "-s", "0x08000000:2048" };
        // "upgrade_ab12x" begins with the work area's text but is another folder: the match has to
        // end at a separator.
        QTest::newRow("a folder beside it with the same start stays")
            << QStringList { area + "x/firmware.bin" } << QStringList { area + "x/firmware.bin" };
        // Cutting the prefix here would leave an empty argument.
        QTest::newRow("the work area itself stays")
            << QStringList { area + "/" } << QStringList { area + "/" };
        QTest::newRow("a path out of it stays")
            << QStringList { area + "/../other.bin" } << QStringList { area + "/../other.bin" };
    }

    void arguments_relative_to_the_work_directory()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        const QString area = QStringLiteral("C:/Users/\u0141ukasz \u017bak/Temp/upgrade_ab12");
        QCOMPARE(relative_to_directory(arguments, area), expected);
        // With no work directory the arguments come back unchanged.
        QCOMPARE(relative_to_directory(arguments, QString()), arguments);
    }

    void missing_program_is_a_failed_run()
    {
        m_tool.set_command(cmd_list, { QStringLiteral("/nonexistent/dfu-util"), {} });
        LogRecorder log;
        const ToolResult result = run_tool(cmd_list);
        QCOMPARE(result.exit_code, -1);
        QVERIFY(result.output.isEmpty());
        const QStringList infos = log.texts(QtInfoMsg);
        // One line in all: a program that never started is logged as that, with no "Exit with"
        // line after it, though the code is -1.
        QCOMPARE(infos.size(), 1);
        QVERIFY2(
            infos.first().startsWith(QStringLiteral("Failed to start \"/nonexistent/dfu-util\"")),
            qPrintable(infos.first()));
    }

    void slow_child_keeps_all_output()
    {
        // The first wait ends at 300 ms, when only "early " has arrived. The child ends after
        // about 1 s, well inside the 20 s second wait from init(), and the result must join both
        // parts.
        m_tool.set_timeout_ms(300);
        use_shell(QStringLiteral("printf 'early '; sleep 1; printf 'late'"));
        LogRecorder log;
        const ToolResult result = run_tool(cmd_version);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, QStringLiteral("early late"));
        const QStringList infos = log.texts(QtInfoMsg);
        QCOMPARE(infos
                     .filter(QStringLiteral("waitForFinished(): Process did not finish in time, "
                                            "exit status: QProcess::NormalExit and output: "
                                            "\"early \""))
                     .size(),
                 1);
        QCOMPARE(infos.count(QStringLiteral("will wait again, forever")), 1);
    }

    void cancel_kills_child_and_its_children()
    {
        m_tool.set_timeout_ms(200); // the cancel must also end the endless second wait
        QTemporaryDir dir;
        const QString pids = dir.filePath(QStringLiteral("pids"));
        // The file gets the pid of the background sleep first and then the shell's own. The
        // closing wait keeps the shell alive, so there are two processes to end, and killing the
        // shell alone would leave the sleep running.
        use_shell(QStringLiteral("sleep 600 & echo $! > %1; echo $$ >> %1; printf started; "
                                 "wait")
                      .arg(pids));
        LogRecorder log;
        ToolResult result;
        QThread *thread = QThread::create([&result] { result = run_tool(cmd_version); });
        thread->start();
        QTRY_VERIFY(QFile(pids).size() > 0 && QFile(pids).exists());
        // The interruption is asked for only once the second wait has begun, so it is that wait
        // which has to notice it.
        QTRY_VERIFY(log.texts(QtInfoMsg).contains(QStringLiteral("will wait again, forever")));
        thread->requestInterruption();
        // Two seconds is far below the 20 s second wait, so only the cancel can end the run in
        // time. The thread writes result, which may be read only after this join.
        QVERIFY(join_thread(thread, 2000));
        delete thread;
        QCOMPARE(result.exit_code, -1);
        QCOMPARE(result.output, QStringLiteral("started"));

        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Retried, because a killed process can remain visible for a moment after the run has
        // returned.
        for (const QByteArray &pid : lines)
            QTRY_VERIFY2(process_gone(pid.toLongLong()), pid.constData());
    }

    // A stop cancels a run at once, except a firmware write: cutting it would leave the flash
    // half-written, also once it has outlived its time-out.
    void stop_during_a_run_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("listing is cancelled") << int(cmd_list) << 30000 << true;
        QTest::newRow("read-back is cancelled") << int(cmd_upload_fw) << 30000 << true;
        QTest::newRow("write runs to its end") << int(cmd_download_fw) << 30000 << false;
        // The 400 ms time-out passes while the child sleeps 1.5 s, with the interruption already
        // asked for. The write must survive both and still deliver " done".
        QTest::newRow("slow write runs to its end") << int(cmd_download_fw) << 400 << false;
    }

    void stop_during_a_run()
    {
        QFETCH(int, command);
        QFETCH(int, timeout);
        QFETCH(bool, cancelled);
        m_tool.set_timeout_ms(timeout);
        const auto tool = ToolCommand(command);
        // The mark tells that the child has started and written its first output.
        QTemporaryDir dir;
        const QString mark = dir.filePath(QStringLiteral("started"));
        m_tool.set_command(tool,
                           { QStringLiteral("/bin/sh"),
                             { QStringLiteral("-c"),
                               QStringLiteral("printf started; : > '%1'; sleep 1.5; "
                                              "printf ' done'")
                                   .arg(mark) } });
        LogRecorder log;
        ToolResult result;
        QThread *thread = QThread::create([&result, tool] { result = run_tool(tool); });
        thread->start();
        QTRY_VERIFY(QFile::exists(mark));
        thread->requestInterruption();
        // The limit leaves room for the 1.5 s sleep, since a write is expected to run to its end.
        QVERIFY(join_thread(thread, 5000));
        delete thread;
        const QStringList cancels = log.texts(QtInfoMsg).filter(QStringLiteral("Cancelled"));
        // The output tells the cases apart: without " done" the child was cut during its sleep,
        // with it the child ran to its last command.
        if (cancelled) {
            QCOMPARE(result.exit_code, -1);
            QCOMPARE(result.output, QStringLiteral("started"));
            QCOMPARE(cancels.size(), 1);
        } else {
            QCOMPARE(result.exit_code, 0);
            QCOMPARE(result.output, QStringLiteral("started done"));
            QCOMPARE(cancels.size(), 0);
        }
    }

    // A listing or a read that outlives both waits is ended, with all it started, and told as a
    // hung tool naming the command.
    void hung_run_is_ended_data()
    {
        QTest::addColumn<int>("command");
        QTest::newRow("listing") << int(cmd_list);
        QTest::newRow("version") << int(cmd_version);
        QTest::newRow("OTP read") << int(cmd_upload_otp);
        QTest::newRow("read-back") << int(cmd_upload_fw);
    }

    void hung_run_is_ended()
    {
        QFETCH(int, command);
        const auto tool = ToolCommand(command);
        m_tool.set_timeout_ms(200);
        // The first value is the second wait of a listing or version run, the other that of the
        // reads. With the 200 ms before it, they end after 500 and 700 ms.
        m_tool.set_second_waits_ms(300, 500);
        QTemporaryDir dir;
        const QString pids = dir.filePath(QStringLiteral("pids"));
        m_tool.set_command(
            tool,
            { QStringLiteral("/bin/sh"),
              { QStringLiteral("-c"),
                QStringLiteral("sleep 600 & echo $! > '%1'; printf hanging; wait").arg(pids) } });
        LogRecorder log;
        QElapsedTimer clock;
        clock.start();
        const ToolResult result = run_tool(tool);
        const qint64 took = clock.elapsed();
        // The hung text gives the sum of both waits in seconds: 0.2 + 0.3 for a listing or
        // version, 0.2 + 0.5 for the reads.
        const double waited = tool == cmd_list || tool == cmd_version ? 0.5 : 0.7;
        QCOMPARE(result.exit_code, -1);
        QCOMPARE(result.output, QStringLiteral("hanging"));
        // The program is named without its directory: "sh", though "/bin/sh" was set.
        QVERIFY2(result.hung.startsWith(QStringLiteral("hung tool: sh -c sleep 600 &")),
                 qPrintable(result.hung));
        QVERIFY2(result.hung.endsWith(QStringLiteral(" did not end within %1 s").arg(waited)),
                 qPrintable(result.hung));
        QVERIFY2(took < 5000, qPrintable(QString::number(took)));
        // The prescribed lines stay, and the next one says how long the second wait is.
        const QStringList infos = log.texts(QtInfoMsg);
        const int again = infos.indexOf(QStringLiteral("will wait again, forever"));
        // Above 0 and not merely found: another line, about the first wait, has to come before it.
        QVERIFY(again > 0);
        // Taking off the first wait leaves the second: 0.5 - 0.2 is told as 0.3. value() gives an
        // empty string when no line follows, so the check fails with a message instead of reading
        // past the end.
        QVERIFY2(infos.value(again + 1).startsWith(
                     QStringLiteral("Waiting at most %1 s more for sh -c").arg(waited - 0.2)),
                 qPrintable(infos.value(again + 1)));
        QVERIFY(log.texts(QtWarningMsg).filter(QStringLiteral("; it was ended")).size() == 1);
        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds the pid of the sleep, not of the shell, so this shows that the child's
        // own child was ended as well.
        QTRY_VERIFY(process_gone(file.readAll().trimmed().toLongLong()));
    }

    // A write is never cut: past its limit the program says it does not end, what that means
    // and what to do, and waits for it; its result names it as hung, however it ended.
    void endless_write_is_told_and_waited_for()
    {
        m_tool.set_timeout_ms(200);
        // The child needs about 1.5 s, so it passes the 200 ms time-out and then the 500 ms limit,
        // and ends by itself about a second later.
        m_tool.set_write_limit_ms(500);
        QTemporaryDir dir;
        const QString mark = dir.filePath(QStringLiteral("started"));
        m_tool.set_command(cmd_download_fw,
                           { QStringLiteral("/bin/sh"),
                             { QStringLiteral("-c"),
                               QStringLiteral("printf started; : > '%1'; sleep 1.5; printf ' done'")
                                   .arg(mark) } });
        LogRecorder log;
        ToolResult result;
        QThread *thread = QThread::create([&result] { result = run_tool(cmd_download_fw); });
        thread->start();
        QTRY_VERIFY(QFile::exists(mark));
        thread->requestInterruption();
        QVERIFY(join_thread(thread, 5000));
        delete thread;
        // A write that ended well after its limit keeps its real code and full output. Only the
        // hung text marks it, and that names the limit, 0.5 s, not the time the write took.
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, QStringLiteral("started done"));
        QVERIFY2(result.hung.endsWith(QStringLiteral("did not end within 0.5 s")),
                 qPrintable(result.hung));
        const QStringList told = log.texts(QtCriticalMsg);
        // Told once, although the write goes on for about a second after the limit.
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains(QStringLiteral("the write does not end"))
                     && told.first().contains(QStringLiteral("write the unit again")),
                 qPrintable(told.first()));
        QVERIFY(log.texts(QtInfoMsg).filter(QStringLiteral("Cancelled")).isEmpty());
    }

    // The progress bars reach the caller while the tool runs, not when it has ended.
    void progress_arrives_while_running()
    {
        // The first bar is written at once and has no line end, so it must be reported without
        // waiting for one. The last bar goes to both streams, to show that they are kept apart.
        use_shell(QStringLiteral("printf '\\rUpload\\t[=   ]  25%%   512 bytes'; sleep 1; "
                                 "printf '\\rUpload\\t[====] 100%%  2048 bytes\\n' >&2; "
                                 "printf '\\rUpload\\t[====] 100%%  2048 bytes\\n'"));
        QElapsedTimer clock;
        clock.start();
        QList<QPair<int, qint64>> reports;
        // A QCOMPARE that fails in here leaves only the lambda: the failure is recorded, the run
        // goes on, and that report is missing from the list.
        const ToolResult result = run_tool(cmd_version, {}, [&](const QString &step, int percent) {
            QCOMPARE(step, QStringLiteral("Upload"));
            reports.append({ percent, clock.elapsed() });
        });
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports.at(0).first, 25);
        QCOMPARE(reports.at(1).first, 100);
        // The child sleeps 1 s after the first bar, so a report held back until its end would come
        // after 1000 ms. The 700 ms leave time for a slow start.
        QVERIFY2(reports.at(0).second < 700, qPrintable(QString::number(reports.at(0).second)));
        QVERIFY(result.output.endsWith(QStringLiteral("2048 bytes\n")));
        // Standard error is kept apart.
        QVERIFY(!result.output.contains(QStringLiteral("\n\r")));
        QCOMPARE(result.errors, QStringLiteral("\rUpload\t[====] 100%  2048 bytes\n"));
    }

    void execution_test_compares_version_text_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("line");
        QString expected = expected_version_text;
        // Line ends are turned into \n for the shell's printf to turn back. The text stands in
        // single quotes as a printf format, so a quote or a percent sign in it would break this
        // row. When it matches, the log says "as expected" instead of repeating it.
        QTest::newRow("0.9 text")
            << QStringLiteral("printf '%1'").arg(expected.replace("\n", "\\n")) << true
            << "Result of execution test: status was ok and output: "
               "\"as expected\"";
        // A good exit is not enough: another text fails the test too, and is logged as it came.
        QTest::newRow("other text") << "printf 'dfu-util 0.11'" << false
                                    << "Result of execution test: status was ok and output: "
                                       "\"dfu-util 0.11\"";
        QTest::newRow("failure") << "exit 2" << false
                                 << "Result of execution test: status was bad and output: \"\"";
    }

    void execution_test_compares_version_text()
    {
        QFETCH(QString, script);
        QFETCH(bool, passes);
        QFETCH(QString, line);
        use_shell(script);
        LogRecorder log;
        QCOMPARE(execution_test(), passes);
        // Only the last line is compared, because the run itself may log before it, as the "exit
        // 2" row does with its exit code.
        QCOMPARE(log.texts(QtInfoMsg).last(), line);
    }

    // The matching row above is built from the same constant and would pass whatever that held.
    // The length and the first line checked here pin the text itself.
    void version_text_is_dfu_util_0_9()
    {
        QCOMPARE(expected_version_text.size(), 261);
        QVERIFY(expected_version_text.startsWith(QStringLiteral("dfu-util 0.9\n\n")));
    }
};

QTEST_GUILESS_MAIN(tst_ToolRunner)
#include "tst_toolrunner.moc"
