/*
 * Checks the directory in which a process keeps its tool and files, from its marking to its
 * removal, and the file helpers around it. Several tests share the one global work_dir of the
 * running process, so what one leaves there meets the next; tests that need other directories make
 * them in a QTemporaryDir. Work areas of ended processes are imitated by changing single lines of
 * a running process's marker. The log recorder shows which message each refusal or failure gives.
 */
#include "device/dfutool.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include "support/files.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// A directory holding a file, a subdirectory and the marker given.
bool make_work_area(const QString &path, const QByteArray &marker)
{
    // A null marker, QByteArray(), writes no marker file at all, while an empty but non-null one
    // would write an empty file.
    return QDir().mkpath(path + QStringLiteral("/unit-1")) && write_file(path + "/unit-1/fw", "x")
        && (marker.isNull() || write_file(path + QLatin1Char('/') + work_area_marker_name, marker));
}

// The marker with one of its lines (pid, start, boot) given another value.
QByteArray with_line(QByteArray marker, const QByteArray &key, const QByteArray &value)
{
    // The space after the key keeps a longer key with the same start from matching. A marker
    // without the key comes back unchanged. Splitting and joining at line breaks keeps a final
    // one: with pid and 0, "pid 7\nstart 9\n" becomes "pid 0\nstart 9\n".
    QList<QByteArray> lines = marker.split('\n');
    for (QByteArray &line : lines) {
        if (line.startsWith(key + ' '))
            line = key + ' ' + value;
    }
    return lines.join('\n');
}

} // namespace

class tst_WorkArea : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        init_resources();
        QVERIFY(work_dir.isValid());
        QVERIFY(QFileInfo(work_dir.path()).fileName().startsWith(QStringLiteral("upgrade_")));
        // Marked as this process's, so that it is not removed while the process runs.
        QCOMPARE(read_file(work_dir.path() + QLatin1Char('/') + work_area_marker_name),
                 work_area_marker(::getpid()));
    }

    // Only what a process that has ended left behind goes: a work area of this user with a
    // valid marker whose process is gone (or whose pid now names another process), with all
    // in it. Links are neither followed nor removed.
    void removes_work_areas_of_ended_processes()
    {
        QTemporaryDir dir;
        const QString temp = dir.path();
        QProcess ended;
        ended.start(QStringLiteral("sleep"), { QStringLiteral("0.1") });
        QVERIFY(ended.waitForStarted(10000));
        // Read while the process still runs: QProcess gives 0 once it has ended, and pid 0 is a
        // case of its own below. Waiting for the end also reaps the process, so no zombie keeps
        // the pid in use.
        const qint64 ended_pid = ended.processId();
        QVERIFY(ended.waitForFinished(10000));
        // The test's parent process runs throughout.
        const QByteArray running = work_area_marker(::getppid());
        const QByteArray dead = with_line(running, "pid", QByteArray::number(ended_pid));
        // Without a filled start line, with_line() would have nothing to replace, and the area
        // meant to show a reused pid would carry the marker of a running process.
        QVERIFY(running.contains("\nstart ") && !running.contains("\nstart \n"));

        // One area for each way a marker can name an ended process: the pid is gone, the pid is in
        // use but with another start time, or the boot is another one.
        const QStringList gone
            = { "upgrade_ended", "upgrade_pid_used_again", "upgrade_other_boot" };
        QVERIFY(make_work_area(temp + "/upgrade_ended", dead));
        QVERIFY(make_work_area(temp + "/upgrade_pid_used_again", with_line(running, "start", "1")));
        QVERIFY(make_work_area(temp + "/upgrade_other_boot", with_line(running, "boot", "x")));
        // A link inside a removed work area goes without what it points to.
        const QString outside = temp + QStringLiteral("/outside");
        QVERIFY(make_work_area(outside, QByteArray()));
        QVERIFY(QFile::link(outside, temp + "/upgrade_ended/link"));

        // These must stay: a live process, a missing or invalid marker, a marker or directory that
        // is only a link, or a name without the upgrade_ prefix.
        QStringList kept
            = { "upgrade_running",     "upgrade_no_marker", "upgrade_bad_marker", "upgrade_pid_0",
                "upgrade_marker_link", "upgrade_dir_link",  "other_ended",        "outside" };
        QVERIFY(make_work_area(temp + "/upgrade_running", running));
        QVERIFY(make_work_area(temp + "/upgrade_no_marker", QByteArray()));
        QVERIFY(make_work_area(temp + "/upgrade_bad_marker", "pid " + dead));
        QVERIFY(make_work_area(temp + "/upgrade_pid_0", with_line(dead, "pid", "0")));
        // Made without a marker so that a link to a valid one can take its place: the content
        // would allow removal, and only the link stands against it.
        QVERIFY(make_work_area(temp + "/upgrade_marker_link", QByteArray()));
        QVERIFY(write_file(temp + "/dead-marker", dead));
        QVERIFY(QFile::link(temp + "/dead-marker",
                            temp + "/upgrade_marker_link/" + work_area_marker_name));
        // The link is made before its target exists, which a symbolic link allows. Following it
        // would lead to an area with a valid marker of an ended process.
        QVERIFY(QFile::link(temp + "/other_ended", temp + "/upgrade_dir_link"));
        QVERIFY(make_work_area(temp + "/other_ended", dead));
        if (::geteuid() == 0) {
            // Another user's, though it names an ended process.
            QVERIFY(make_work_area(temp + "/upgrade_other_user", dead));
            QCOMPARE(QProcess::execute(QStringLiteral("chown"),
                                       { QStringLiteral("-R"), QStringLiteral("65534"),
                                         temp + "/upgrade_other_user" }),
                     0);
            kept << "upgrade_other_user";
        }

        QCOMPARE(remove_stale_work_areas(temp), gone.size());
        kept << "dead-marker";
        kept.sort();
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name),
                 kept);
        QVERIFY(QFile::exists(outside + QStringLiteral("/unit-1/fw")));
        QVERIFY(QFile::exists(temp + QStringLiteral("/upgrade_dir_link/unit-1/fw")));
    }

    // A work area renamed away and replaced by another directory at its path starts nothing
    // from that directory; once it is back, the tool starts again.
    void replaced_work_area_starts_no_tool()
    {
        const QString path = work_dir.path();
        const QString moved = path + QStringLiteral(".moved");
        QTemporaryDir marks;
        const QString mark = marks.filePath(QStringLiteral("started"));
        // The script leaves a file in a separate directory, so whether the tool ran can be seen
        // wherever the work area stands.
        QVERIFY(write_file(path + QStringLiteral("/dfu-util.exe"),
                           QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(mark).toUtf8()));
        QVERIFY(QFile::setPermissions(path + QStringLiteral("/dfu-util.exe"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const DfuTool tool = DfuTool::in_directory(path);
        QVERIFY(work_dir.intact());

        QVERIFY(QFile::rename(path, moved));
        QVERIFY(QDir().mkdir(path));
        // QFile::copy() keeps the permissions, so the copy could run; what differs is the identity
        // of the directory.
        QVERIFY(QFile::copy(moved + QStringLiteral("/dfu-util.exe"),
                            path + QStringLiteral("/dfu-util.exe")));
        QVERIFY(!work_dir.intact());
        LogRecorder log;
        // The tool still holds the same path, which now leads to the other directory; the run must
        // end in -1 with one warning and no mark.
        QCOMPARE(tool.run(cmd_list).exit_code, -1);
        QVERIFY(!QFile::exists(mark));
        QCOMPARE(log.texts(QtWarningMsg).size(), 1);
        QVERIFY(log.texts(QtWarningMsg)
                    .first()
                    .endsWith(QStringLiteral("the work area is no longer the directory this "
                                             "program made")));

        // QFile::rename() does not replace an existing target, so the replacement directory has to
        // go first.
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(QFile::rename(moved, path));
        QVERIFY(work_dir.intact());
        // The result is kept and the script removed before the checks, because a failing QCOMPARE
        // returns at once. A script left here would make extraction_copies_once fail, as
        // extraction does not overwrite a file.
        const int exit_code = tool.run(cmd_list).exit_code;
        QFile::remove(path + QStringLiteral("/dfu-util.exe"));
        QCOMPARE(exit_code, 0);
        QVERIFY(QFile::exists(mark));
    }

    // A write is noted while it runs, one note per port, and the note reads back whole, also
    // with a serial number holding a line break; its text shows control characters escaped.
    void write_marker_notes_the_running_write()
    {
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        {
            // The braces bound the writes: both notes exist until the markers are destroyed, and
            // the count after the block must be 0.
            const WriteMarker first(QStringLiteral("A\nB"), QStringLiteral("1-2.1"));
            const WriteMarker second(QStringLiteral("C"), QStringLiteral("1-2.2"));
            QVERIFY(QFile::exists(first.path()) && QFile::exists(second.path()));
            const QList<InterruptedWrite> writes = interrupted_writes(work_dir.path(), 42);
            QCOMPARE(writes.size(), 2);
            const InterruptedWrite &a
                = writes.at(0).port_path == QLatin1String("1-2.1") ? writes.at(0) : writes.at(1);
            QCOMPARE(a.serial, QStringLiteral("A\nB"));
            QCOMPARE(a.pid, qint64(42));
            QVERIFY(a.started >= before && a.started <= QDateTime::currentDateTimeUtc());
            QVERIFY2(a.text().contains(QStringLiteral("serial \"A\\x0aB\" at port 1-2.1")),
                     qPrintable(a.text()));
            QVERIFY(a.text().contains(QStringLiteral("(process 42)")));
        }
        QCOMPARE(interrupted_writes(work_dir.path(), 42).size(), 0);
    }

    void paths()
    {
        QCOMPARE(work_path(uploaded_otp), work_dir.path() + QStringLiteral("/uploaded_OTP.bin"));
        QCOMPARE(tool_executable_path(), work_path(dfu_util_exe));
        QCOMPARE(payload_file_name(uploaded_fw_info), QStringLiteral("uploaded_FW_info.bin"));
    }

    void extraction_copies_once()
    {
        LogRecorder log;
        // Needs a work area without these three files, since strict mode counts an existing one as
        // a failure, as the second call shows.
        QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
        QCOMPARE(log.texts(QtDebugMsg),
                 (QStringList { "Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                "Extracted  \"dfu-util.exe\"" }));
        QFile embedded(QStringLiteral(":resources/firmware.bin"));
        QFile extracted(work_path(firmware_bin));
        QVERIFY(embedded.open(QIODevice::ReadOnly) && extracted.open(QIODevice::ReadOnly));
        QCOMPARE(extracted.readAll(), embedded.readAll());

        log.clear();
        QVERIFY(!extract_payload({ firmware_bin }, true));
        QCOMPARE(log.texts(QtInfoMsg), QStringList { "Failed to extract  \"firmware.bin\"" });
        // Not strict: a failed copy still counts as done.
        QVERIFY(extract_payload({ firmware_bin, dfu_util_exe }, false));
    }

    void make_executable_keeps_bits()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tool"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Mode 0644. The User bits repeat the Owner bits because permissions() reports both for a
        // file of one's own, and the exact comparison below needs them. Adding execute for
        // everyone must give 0755, with no read or write bit changed.
        const auto before = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
            | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QVERIFY(file.setPermissions(before));
        QVERIFY(make_executable(path));
        QCOMPARE(QFile(path).permissions(),
                 before | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther
                     | QFileDevice::ExeOwner);

        LogRecorder log;
        QVERIFY(!make_executable(dir.filePath(QStringLiteral("missing"))));
        QCOMPARE(log.texts(QtWarningMsg).size(), 1);
        QVERIFY(
            log.texts(QtWarningMsg)
                .first()
                .startsWith(QStringLiteral("Failed to mark file (doesn't exist) as executable:")));
    }

    void read_whole_file_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("abc\r\ndef") << "abc\r\ndef";
        // The explicit length 5 is needed, as the literal alone would be cut at its zero byte.
        // Five bytes go into the file and only "ab" comes back.
        QTest::newRow("stops at zero byte") << QByteArray("ab\0cd", 5) << "ab";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("utf-8") << QByteArray("\xc3\xa4") << QString::fromUtf8("\xc3\xa4");
    }

    void read_whole_file()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("f")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        // The leading :: picks the free function, which the test slot of the same name hides.
        QCOMPARE(::read_whole_file(file.fileName()), text);
    }

    void read_whole_file_throws_on_missing_file()
    {
        try {
            ::read_whole_file(QStringLiteral("/nonexistent/settings.json"));
            QFAIL("no exception");
        } catch (const QString &error) {
            QCOMPARE(error, QStringLiteral("Couldn't open file: /nonexistent/settings.json"));
        }
    }

    void remove_file_leaves_directories()
    {
        QTemporaryDir dir;
        const QString sub = dir.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().mkdir(sub));
        // The directory is empty, so a plain rmdir would succeed; that it stays shows that
        // directories are left alone.
        remove_file_if_present(sub);
        QVERIFY(QFileInfo(sub).isDir());
        QFile file(dir.filePath(QStringLiteral("f")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        remove_file_if_present(file.fileName());
        QVERIFY(!file.exists());
        remove_file_if_present(file.fileName()); // nothing there: no effect
    }
};

QTEST_GUILESS_MAIN(tst_WorkArea)
#include "tst_workarea.moc"
