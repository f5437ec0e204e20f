#include "app/resources.h"
#include "device/workarea.h"
#include "support/logrecorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_WorkArea : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        init_resources();
        QVERIFY(work_dir.isValid());
        QVERIFY(QFileInfo(work_dir.path()).fileName().startsWith(QStringLiteral("upgrade_")));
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
