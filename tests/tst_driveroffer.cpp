// The driver step as the window tells it: from what holds the device and what pnputil
// answered to the status line, the offer of "Install the USB driver" and the device tried again.
// With stand-ins for the device installer's answer and for the elevated pnputil run.
#include "app/driveroffer.h"
#include "app/resources.h"
#include "device/devicediscovery.h"
#include "gui/guisettings.h"
#include "view/upgradeview.h"

#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QtTest>

namespace {

constexpr int no_click = -2;
constexpr int not_started = -1;

QString plain(const QString &rich)
{
    return QTextDocumentFragment::fromHtml(rich).toPlainText().simplified();
}

} // namespace

class tst_DriverOffer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void windowSaysWhatToDo_data();
    void windowSaysWhatToDo();
    void linuxKeepsTheRule();

private:
    std::unique_ptr<GuiSettings> m_settings;
};

void tst_DriverOffer::initTestCase()
{
    init_resources();
    m_settings = std::make_unique<GuiSettings>(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(m_settings->valid);
}

void tst_DriverOffer::windowSaysWhatToDo_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("catalog");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("service_after");
    QTest::addColumn<QString>("told_after");
    QTest::addColumn<bool>("offered_again");
    QTest::addColumn<bool>("retried");

    const QString none = QStringLiteral("-");
    const QString missing = QStringLiteral("Windows has no driver for the device's bootloader "
                                           "(STM32 BOOTLOADER, USB\\VID_0483&PID_DF11)");
    // clang-format off
    QTest::newRow("no driver, no catalog: the way by hand")
        << none << false << missing + ": the tool needs WinUSB for it. In Device Manager, open STM32 BOOTLOADER"
        << false << no_click << none << "" << false << false;
    QTest::newRow("no driver, pnputil 0: installed, tried again")
        << none << true << "Click \"Install the USB driver\"" << true
        << 0 << "WinUSB" << "The USB driver is installed: the device is tried again." << false << true;
    QTest::newRow("no driver, pnputil 3010: restart")
        << none << true << missing << true
        << 3010 << "WinUSB" << "Windows needs a restart before it uses it: restart the PC" << false << false;
    QTest::newRow("no driver, pnputil 259, no device there")
        << none << true << missing << true
        << 259 << none << "no device was there for it: start the device's bootloader" << true << true;
    QTest::newRow("STTub30 bound, pnputil 259: ranked higher, how to change it")
        << "STTub30" << true << "Windows gave the device's bootloader ST's DfuSe driver (STTub30), which the tool cannot use" << true
        << 259 << "STTub30" << "Windows kept ST's DfuSe driver (STTub30) for the device's bootloader: it ranks above the tool's driver. To change it: Device Manager, STM32 BOOTLOADER, Update driver" << false << true;
    QTest::newRow("libusbK bound, no catalog")
        << "libusbK" << false << "libusbK, which the tool cannot use: it needs WinUSB. To change it: Device Manager" << false
        << no_click << none << "" << false << false;
    QTest::newRow("another driver bound")
        << "usbccgp" << false << "Windows gave the device's bootloader the driver \"usbccgp\"" << false
        << no_click << none << "" << false << false;
    QTest::newRow("WinUSB bound, still refused")
        << "WinUSB" << true << "has WinUSB, but Windows did not let the tool open it" << false
        << no_click << none << "" << false << false;
    QTest::newRow("pnputil fails: the code and what to do")
        << none << true << missing << true
        << 5 << none << "pnputil ended with code 5. Click \"Install the USB driver\" to try again, or install it by hand: In Device Manager" << true << false;
    QTest::newRow("consent refused")
        << none << true << missing << true
        << not_started << none << "Windows did not start the installation (the administrator's consent was not given)" << true << false;
    // clang-format on
}

void tst_DriverOffer::windowSaysWhatToDo()
{
    QFETCH(QString, service);
    QFETCH(bool, catalog);
    QFETCH(QString, told);
    QFETCH(bool, offered);
    QFETCH(int, answer);
    QFETCH(QString, service_after);
    QFETCH(QString, told_after);
    QFETCH(bool, offered_again);
    QFETCH(bool, retried);

    QString bound = service;
    const auto binding = [&bound] {
        const QString name = bound == QLatin1String("-") ? QString() : bound;
        return DriverBinding { driver_step::holder_of(name), name };
    };
    QStringList ran;
    DriverOffer::Tools tools;
    tools.query = binding;
    tools.pnputil = QStringLiteral("C:\\Windows\\System32\\pnputil.exe");
    tools.package
        = { QStringLiteral("C:\\Program Files\\Velkora\\driver\\velkora-dfu.inf"), catalog };
    tools.run
        = [&](const QString &program, const QStringList &arguments, const std::function<bool()> &) {
              ran = QStringList { program } + arguments;
              bound = service_after;
              ElevatedRun run;
              run.started = answer != not_started;
              run.exit_code = answer;
              if (!run.started)
                  run.error = QStringLiteral("the administrator's consent was not given");
              return run;
          };
    DriverOffer::use_stand_ins(tools);

    UpgradeView view([this](const QString &id) { return m_settings->labelText(id); }, 132,
                     QStringLiteral("2.8.1"));
    view.entered(MachineState::B1, {});
    DriverOffer offer;
    connect(&offer, &DriverOffer::told, &view,
            [&view](const QString &text, bool offers) { view.set_driver_step(text, offers); });
    QSignalSpy retries(&offer, &DriverOffer::retry);
    view.readiness(access_denied, 1);
    offer.device_refused();
    const QString line = plain(view.screen().status);
    QVERIFY2(line.contains(told), qPrintable(line));
    QVERIFY2(!line.contains(QLatin1String("udev")), qPrintable(line));
    QCOMPARE(view.screen().offers_driver, offered);
    if (answer == no_click)
        return;

    offer.install();
    QTRY_VERIFY(!offer.installing());
    QCOMPARE(ran,
             QStringList({ tools.pnputil, QStringLiteral("/add-driver"), tools.package.inf,
                           QStringLiteral("/install") }));
    const QString after = plain(view.screen().status);
    QVERIFY2(after.contains(told_after), qPrintable(after));
    QCOMPARE(view.screen().offers_driver, offered_again);
    QCOMPARE(retries.count(), retried ? 1 : 0);
}

void tst_DriverOffer::linuxKeepsTheRule()
{
    // Not asked: the status line keeps the USB access rule's advice.
    DriverOffer::Tools tools;
    tools.query = [] { return DriverBinding(); };
    DriverOffer::use_stand_ins(tools);
    UpgradeView view([this](const QString &id) { return m_settings->labelText(id); }, 132,
                     QStringLiteral("2.8.1"));
    view.entered(MachineState::B1, {});
    view.set_access_rule(QStringLiteral("/src/packaging/70-velkora-dfu.rules"), false);
    DriverOffer offer;
    QSignalSpy told(&offer, &DriverOffer::told);
    view.readiness(access_denied, 1);
    offer.device_refused();
    QCOMPARE(told.count(), 0);
    QVERIFY(plain(view.screen().status).contains(QLatin1String("70-velkora-dfu.rules")));
    QVERIFY(!view.screen().offers_driver);
}

QTEST_GUILESS_MAIN(tst_DriverOffer)
#include "tst_driveroffer.moc"
