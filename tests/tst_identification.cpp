/*
 * Runs identify_device against simulated devices, one SimulatorSession per configuration name, and
 * checks the three things it produces: the DeviceInfo it fills, the ToolResult it returns and the
 * lines it logs. A table of OTP and firmware pairs covers both outcomes, agreement and product
 * type mismatch, and two single cases cover a failed OTP read and one DeviceInfo reused for a
 * second device. The session has to exist before identify_device is called, and the LogRecorder is
 * created between the two so that its lines belong to the call.
 */
#include "device/simulator.h"
#include "device/workarea.h"
#include "info/identification.h"
#include "support/logrecorder.h"
#include "support/simulatorsession.h"

#include <QtTest>

namespace {

// The rows that expect agreement check that this sentence is absent from the output, so it must
// stay equal to the wording identify_device uses or those checks pass without testing anything.
const QString mismatch = QStringLiteral("FW assumed invalid because of product type mismatch.");

// The text the mismatch branch appends, for an OTP product and the block the flash holds.
QString mismatch_text(const QString &otp_product, const QString &flash_image)
{
    // Read afresh from the image file, because the block in the DeviceInfo under test is no longer
    // valid after a mismatch.
    FwInfo block = read_fw_info(SimulatorSession::image_path(flash_image));
    return mismatch + QStringLiteral("\nOTP contains") + otp_product
        + QStringLiteral("\nwhereas FW contains\n") + block.text();
}

} // namespace

class tst_Identification : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // When a check in initTestCase fails, QtTest runs none of the cases, so a missing work
        // directory or script shows as one failure here.
        QVERIFY(work_dir.isValid());
        QVERIFY2(QFile::exists(simulator::simulator_script_path()),
                 qPrintable(simulator::simulator_script_path()));
    }

    void identify_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("blank");
        // Type 0 is expected both for a blank OTP and for a written one whose product is not
        // recognised; the blank column tells the two apart.
        QTest::addColumn<int>("device_type");
        QTest::addColumn<int>("fw_type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("appended"); // empty: firmware and OTP agree

        const QString solk = QStringLiteral("ProductInfo: SOLK (132)");
        // Taken from the image itself, so replacing the embedded firmware needs no change in the
        // table.
        const QString embedded_revision
            = read_fw_info(SimulatorSession::image_path(QStringLiteral("fw_current"))).revision;
        // Both types are 0 and therefore agree: no text is appended, yet the firmware block still
        // counts as invalid.
        QTest::newRow("blank OTP, erased flash") << "blank_device" << true << 0 << 0 << ""
                                                 << "";
        // A blank OTP does not excuse the firmware block: 0 against 132 is a mismatch like two
        // different products.
        QTest::newRow("blank OTP, product 132 block")
            << "blank_otp" << true << 0 << 132 << ""
            << mismatch_text(QStringLiteral("ProductInfo: invalid (0)"),
                             QStringLiteral("fw_older"));
        QTest::newRow("product 132 with its own block")
            << "upgradable" << false << 132 << 132 << "2.7.0"
            << "";
        QTest::newRow("product 132 running the embedded image")
            << "current_firmware" << false << 132 << 132 << embedded_revision << "";
        QTest::newRow("product 43 with a product 132 block")
            << "other_product" << false << 43 << 132 << ""
            << mismatch_text(QStringLiteral("ProductInfo: BRAX (43)"), QStringLiteral("fw_older"));
        // Product byte 35 has to be reported as type 43, so this row expects the same text as the
        // row before it.
        QTest::newRow("product byte 35 with a product 132 block")
            << "otp_byte_35" << false << 43 << 132 << ""
            << mismatch_text(QStringLiteral("ProductInfo: BRAX (43)"), QStringLiteral("fw_older"));
        QTest::newRow("unlisted product 200")
            << "unlisted_product" << false << 0 << 132 << ""
            << mismatch_text(QStringLiteral("ProductInfo: invalid (0)"),
                             QStringLiteral("fw_older"));
        QTest::newRow("product 132 with another product's block")
            << "foreign_firmware" << false << 132 << 43 << ""
            << mismatch_text(solk, QStringLiteral("fw_foreign"));
        // Erased flash gives type 0 against 132, and the text expected for its block is written
        // out here instead of being read from an image.
        QTest::newRow("product 132 with erased flash") << "erased_flash" << false << 132 << 0 << ""
                                                       << mismatch
                + "\nOTP containsProductInfo: SOLK (132)\nwhereas FW contains\nFW "
                  "info:\n\tInvalid";
    }

    void identify()
    {
        QFETCH(QString, config);
        QFETCH(bool, blank);
        QFETCH(int, device_type);
        QFETCH(int, fw_type);
        QFETCH(QString, revision);
        QFETCH(QString, appended);
        SimulatorSession session(config);
        QCOMPARE(session.setup_code(), 0);

        LogRecorder log;
        DeviceInfo info;
        const ToolResult result = identify_device(info);
        QCOMPARE(result.exit_code, 0);
        QVERIFY2(result.output.startsWith(QLatin1String("dfu-util 0.11\n")),
                 qPrintable(result.output));
        // The device information stays valid even in the mismatch rows; only its firmware part is
        // rejected below.
        QVERIFY(info.valid);
        QCOMPARE(info.otp.blank, blank);
        QCOMPARE(int(info.device_type), device_type);
        QCOMPARE(int(info.fw.product.type), fw_type);
        QCOMPARE(info.FW_revision, revision);
        QCOMPARE(QFile(work_path(uploaded_otp)).size(), qint64(512));

        const QStringList logged = log.texts(QtInfoMsg);
        // The logged text is a quoted string in which the line break appears as a backslash and an
        // n, hence the escaping before it goes into a pattern.
        const QString otp_line = QStringLiteral("\"OTP info:\\n");
        QCOMPARE(logged
                     .filter(QRegularExpression(QStringLiteral("^")
                                                + QRegularExpression::escape(otp_line)))
                     .size(),
                 1);
        const QStringList blank_lines
            = logged.filter(QRegularExpression(QStringLiteral("OTP is blank\\.\\n$")));
        QCOMPARE(blank_lines.size(), blank ? 1 : 0);
        if (blank)
            QVERIFY(blank_lines.first().startsWith(QLatin1String("dfu-util 0.11\n")));

        if (appended.isEmpty()) {
            QVERIFY(!result.output.contains(mismatch));
            QCOMPARE(info.fw.valid, fw_type != 0);
            QVERIFY(logged.contains(info.text()));
            QVERIFY(logged.contains(info.fw.text()));
        } else {
            // The mismatch text follows the tool's own output, and the combined text is logged in
            // place of the device information.
            QVERIFY2(result.output.endsWith(appended), qPrintable(result.output));
            QVERIFY(!info.fw.valid);
            QVERIFY(logged.contains(result.output));
            QVERIFY(logged.filter(QStringLiteral("DeviceInfo:")).isEmpty());
        }
    }

    void failed_otp_read_returns_the_tool_result()
    {
        SimulatorSession session(QStringLiteral("otp_read_fails"));
        DeviceInfo info;
        // Filled with recognisable values, so that the checks below show a failed read leaves the
        // caller's data as it was.
        info.valid = true;
        info.FW_revision = QStringLiteral("2.7.0");
        info.device_type = 132;
        LogRecorder log;
        const ToolResult result = identify_device(info);
        QCOMPARE(result.exit_code, 74);
        QVERIFY2(result.output.contains(QLatin1String("Setting Alternate Interface #2 ...")),
                 qPrintable(result.output));
        QVERIFY(!result.output.contains(mismatch));
        QVERIFY(info.valid);
        QCOMPARE(info.FW_revision, QStringLiteral("2.7.0"));
        QCOMPARE(int(info.device_type), 132);
        // Only the OTP read ran.
        const QStringList starts
            = log.texts(QtInfoMsg).filter(QRegularExpression(QStringLiteral("^Start ")));
        QCOMPARE(starts.size(), 1);
        QVERIFY(starts.first().contains(QLatin1String("upload_OTP")));
    }

    void no_revision_survives_from_an_earlier_device()
    {
        DeviceInfo info;
        {
            // The inner scope ends the first session before the second one is set up, while info
            // lives on with the first device's revision.
            SimulatorSession session(QStringLiteral("upgradable"));
            QCOMPARE(identify_device(info).exit_code, 0);
            QCOMPARE(info.FW_revision, QStringLiteral("2.7.0"));
        }
        SimulatorSession session(QStringLiteral("foreign_firmware"));
        QCOMPARE(identify_device(info).exit_code, 0);
        // The mismatch has to clear the revision; a leftover 2.7.0 would describe the earlier
        // device.
        QCOMPARE(info.FW_revision, QString());
        QVERIFY(!info.fw.valid);
    }
};

QTEST_GUILESS_MAIN(tst_Identification)
#include "tst_identification.moc"
