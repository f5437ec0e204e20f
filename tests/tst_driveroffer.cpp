// The driver step as the window tells it: from what holds the device and what pnputil
// answered to the status line, the offer of "Install the USB driver" and the device tried again.
// With stand-ins for the device installer's answer and for the elevated pnputil run.
#include "device/devicediscovery.h"
#include "gui/guisettings.h"
#include "view/upgradeview.h"
#include "window/driveroffer.h"
#include "window/resources.h"

#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QtTest>

// Lets DriverAction be a column type for addColumn and QFETCH. It has to stand at global scope,
// before the first use in a table.
Q_DECLARE_METATYPE(DriverAction)

namespace {

constexpr int no_click = -2;
constexpr int not_started = -1;

// The status line is rich text. Dropping the tags and folding line breaks and runs of blanks into
// single ones lets the expected phrases be found whatever the markup or wrapping.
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
    // Shared by the tests: the label lookup given to each view reads it, so it must outlive the
    // views. initTestCase fills it, which Qt Test calls before the first test.
    std::unique_ptr<GuiSettings> m_settings;
};

void tst_DriverOffer::initTestCase()
{
    // Must come before the settings are read, as their path begins with a colon and so lies in the
    // Qt resources. If the check below fails, Qt Test runs none of the tests.
    init_resources();
    m_settings = std::make_unique<GuiSettings>(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(m_settings->valid);
}

void tst_DriverOffer::windowSaysWhatToDo_data()
{
    // The columns follow the course of a row: what holds the device and whether the package has
    // its catalog give the first text and offer; pnputil's answer and the driver bound afterwards
    // give the second text, the second offer and whether a retry is asked for.
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("catalog");
    QTest::addColumn<QString>("told");
    QTest::addColumn<DriverAction>("offered");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("service_after");
    QTest::addColumn<QString>("told_after");
    QTest::addColumn<DriverAction>("offered_again");
    QTest::addColumn<bool>("retried");
    // What the line says when the device is still refused a moment later (empty: the same).
    QTest::addColumn<QString>("told_later");

    // A visible sign for "no driver bound" in the table; the binding lambda turns it into an empty
    // name.
    const QString none = QStringLiteral("-");
    const QString missing = QStringLiteral("Windows has no driver for the device's bootloader "
                                           "(STM32 BOOTLOADER, USB\\VID_0483&PID_DF11)");
    const DriverAction install = DriverAction::install;
    const DriverAction steps = DriverAction::show_steps;
    const DriverAction nothing = DriverAction::none;
    // clang-format off
    QTest::newRow("no driver, no catalog: the way by hand")
        << none << false << missing + ": the tool needs WinUSB for it. Click \"USB driver steps\"" << steps
        << no_click << none << "" << nothing << false << "";
    // The one row with told_later set. After success the line announces a new try, and if the
    // device is refused again with WinUSB now bound, the advice must change instead of repeating
    // that announcement.
    QTest::newRow("no driver, pnputil 0: installed, tried again")
        << none << true << "Click \"Install the USB driver\"; Windows asks for an administrator's consent." << install
        << 0 << "WinUSB" << "The USB driver is installed: the device is tried again." << nothing << true << "has WinUSB, but Windows did not let the tool open it";
    // 3010 is Windows' code for success with a restart required. No retry is asked for, because
    // the driver is not in use before the restart.
    QTest::newRow("no driver, pnputil 3010: restart")
        << none << true << missing << install
        << 3010 << none << "Windows needs a restart before it uses it: restart the PC" << nothing << false << "";
    // This row and the next share exit code 259 and differ in what holds the device after the run.
    // With no driver bound, the installation is offered again; with STTub30 still bound, a repeat
    // would not help and the manual steps are offered. Both ask for a retry.
    QTest::newRow("no driver, pnputil 259, no device there")
        << none << true << missing << install
        << 259 << none << "found no device for it: start the device's bootloader" << install << true << "";
    QTest::newRow("STTub30 bound, pnputil 259: ranked higher, how to change it")
        << "STTub30" << true << "Windows gave the device's bootloader ST's DfuSe driver (STTub30), which the tool cannot use" << install
        << 259 << "STTub30" << "Windows kept ST's DfuSe driver (STTub30) for the device's bootloader: it ranks above the tool's driver. To change it: Device Manager, STM32 BOOTLOADER, Update driver" << steps << true << "";
    QTest::newRow("libusbK bound, no catalog")
        << "libusbK" << false << "libusbK, which the tool cannot use: it needs WinUSB. Click \"USB driver steps\"" << steps
        << no_click << none << "" << nothing << false << "";
    QTest::newRow("another driver bound")
        << "usbccgp" << false << "Windows gave the device's bootloader the driver \"usbccgp\"" << steps
        << no_click << none << "" << nothing << false << "";
    // WinUSB is already there, so nothing is offered even though the catalog is present.
    QTest::newRow("WinUSB bound, still refused")
        << "WinUSB" << true << "has WinUSB, but Windows did not let the tool open it" << nothing
        << no_click << none << "" << nothing << false << "";
    QTest::newRow("pnputil fails: the code and what to do")
        << none << true << missing << install
        << 5 << none << "pnputil ended with code 5. Click \"Install the USB driver\" to try again, or follow the USB driver steps" << install << false << "";
    QTest::newRow("consent refused")
        << none << true << missing << install
        << not_started << none << "Windows did not start the installation (the administrator's consent was not given)" << install << false << "";
    // clang-format on
}

void tst_DriverOffer::windowSaysWhatToDo()
{
    QFETCH(QString, service);
    QFETCH(bool, catalog);
    QFETCH(QString, told);
    QFETCH(DriverAction, offered);
    QFETCH(int, answer);
    QFETCH(QString, service_after);
    QFETCH(QString, told_after);
    QFETCH(DriverAction, offered_again);
    QFETCH(bool, retried);
    QFETCH(QString, told_later);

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
    // Takes the place of the elevated run: it records the command, switches the bound driver to
    // service_after and returns the row's answer. No process is started, so the Windows paths
    // above need not exist.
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
    // Set on the class and not on an object, so it stays in force beyond this row; each row and
    // each test therefore sets its own.
    DriverOffer::use_stand_ins(tools);

    UpgradeView view([this](const QString &id) { return m_settings->labelText(id); }, 132,
                     QStringLiteral("2.8.1"));
    view.entered(MachineState::B1);
    DriverOffer offer;
    // The offer reaches the view only through this signal. Both the connection and the spy must be
    // in place before device_refused(), or the first message would be lost.
    connect(&offer, &DriverOffer::told, &view, &UpgradeView::set_driver_step);
    QSignalSpy retries(&offer, &DriverOffer::retry);
    // Puts the view into the refused state, with one device denied, before the driver step adds
    // its own text to it.
    view.readiness(access_denied, 1);
    offer.device_refused();
    const QString line = plain(view.screen().status);
    QVERIFY2(line.contains(told), qPrintable(line));
    // The advice for Linux must not show through once the driver step has spoken.
    QVERIFY2(!line.contains(QLatin1String("udev")), qPrintable(line));
    QCOMPARE(view.screen().driver_action, offered);
    if (answer == no_click)
        return;

    offer.install();
    QTRY_VERIFY(!offer.installing());
    QCOMPARE(ran,
             QStringList({ tools.pnputil, QStringLiteral("/add-driver"), tools.package.inf,
                           QStringLiteral("/install") }));
    const QString after = plain(view.screen().status);
    QVERIFY2(after.contains(told_after), qPrintable(after));
    QCOMPARE(view.screen().driver_action, offered_again);
    QCOMPARE(retries.count(), retried ? 1 : 0);

    // A second refusal after the installation. An empty told_later means that the line must still
    // say what it said right after the run.
    offer.device_refused();
    const QString later = plain(view.screen().status);
    QVERIFY2(later.contains(told_later.isEmpty() ? told_after : told_later), qPrintable(later));
}

void tst_DriverOffer::linuxKeepsTheRule()
{
    // Not asked: the status line keeps the USB access rule's advice.
    DriverOffer::Tools tools;
    // An empty binding stands for a system where no driver is looked up. The other tools stay
    // unset, since install() is not called here.
    tools.query = [] { return DriverBinding(); };
    DriverOffer::use_stand_ins(tools);
    UpgradeView view([this](const QString &id) { return m_settings->labelText(id); }, 132,
                     QStringLiteral("2.8.1"));
    view.entered(MachineState::B1);
    view.set_access_rule(QStringLiteral("/src/packaging/70-velkora-dfu.rules"), false);
    DriverOffer offer;
    QSignalSpy told(&offer, &DriverOffer::told);
    view.readiness(access_denied, 1);
    offer.device_refused();
    // No message at all may be sent: even an empty one could replace the rule's advice, which the
    // next check looks for by the file name.
    QCOMPARE(told.count(), 0);
    QVERIFY(plain(view.screen().status).contains(QLatin1String("70-velkora-dfu.rules")));
    QCOMPARE(view.screen().driver_action, DriverAction::none);
}

QTEST_GUILESS_MAIN(tst_DriverOffer)
#include "tst_driveroffer.moc"
