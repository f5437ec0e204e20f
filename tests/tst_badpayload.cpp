// Broken builds: an embedded image without its firmware information block, and settings
// without the status line's text. The assembled program runs with these files shadowing the
// compiled-in ones.

#include "device/simulator.h"
#include "support/apprun.h"
#include "window/resources.h"

#include <QtTest>

class tst_BadPayload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void imageWithoutInformationBlock();
    void settingsWithoutStatusLine();

private:
    static QString broken(const QString &name)
    {
        return QStringLiteral(TEST_BINARY_DIR "/appdriver/broken/") + name;
    }
};

void tst_BadPayload::initTestCase()
{
    init_resources();
    QVERIFY2(QFile::exists(AppRun::driverPath()), qPrintable(AppRun::driverPath()));
    QVERIFY(QFile::exists(broken(QStringLiteral("no_info_block.rcc"))));
    QVERIFY(QFile::exists(broken(QStringLiteral("no_status_line.rcc"))));
}

// The program starts with an empty revision and accepts no product: a device of the product
// this tool is for is refused like any other.
void tst_BadPayload::imageWithoutInformationBlock()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    run.setEnv(QStringLiteral("VELKORA_APPDRIVER_RESOURCES"),
               broken(QStringLiteral("no_info_block.rcc")));
    QVERIFY(run.start(QStringLiteral("-s"), { "status=This tool upgrades", "wait=1500", "close" }));
    QVERIFY2(run.waitForEnd(60000), qPrintable(run.summary()));
    const QString problem = run.cleanEndProblem(0);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + run.summary()));

    const QStringList lines = run.errorLines();
    QVERIFY2(lines.contains(QStringLiteral("Desired (embedded) FW info:")),
             qPrintable(run.summary()));
    QVERIFY(lines.contains(QStringLiteral("\tInvalid")));
    QVERIFY(run.values(QStringLiteral("label")).contains(QStringLiteral("Firmware version:  ")));
    QVERIFY(run.values(QStringLiteral("state")).contains(QStringLiteral("B8")));
    QVERIFY(!run.values(QStringLiteral("state")).contains(QStringLiteral("B2")));
    QVERIFY(!run.values(QStringLiteral("button")).contains(QStringLiteral("enabled")));
    QCOMPARE(run.values(QStringLiteral("worker")).count(QStringLiteral("FwDownloading")), 0);
}

void tst_BadPayload::settingsWithoutStatusLine()
{
    AppRun run;
    QCOMPARE(run.setupSimulator(QStringLiteral("upgradable")), 0);
    run.setEnv(QStringLiteral("VELKORA_APPDRIVER_RESOURCES"),
               broken(QStringLiteral("no_status_line.rcc")));
    QVERIFY(run.start(QStringLiteral("-s"), { "close" }));
    QVERIFY2(run.waitForEnd(60000), qPrintable(run.summary()));
    QVERIFY(!run.exitedNormally());
    QVERIFY2(run.errorLines().contains(
                 QStringLiteral("No message with id 'status_noDev' found, aborting")),
             qPrintable(run.summary()));
    QVERIFY(run.values(QStringLiteral("started")).isEmpty());
}

QTEST_GUILESS_MAIN(tst_BadPayload)
#include "tst_badpayload.moc"
