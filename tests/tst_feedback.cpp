// What the window tells, and what a screen reader hears, while the assembled flow runs
// against the simulated device: one continuous story from the click to the outcome, the
// restart after the write, a difference that stays visible, a button reachable by keyboard.

#include "app/resources.h"
#include "app/upgradefeedback.h"
#include "app/wiring.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "info/fwinfo.h"
#include "support/simulatorsession.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLabel>
#include <QtGui/private/qguiapplication_p.h>
#include <QtTest>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <memory>

namespace {

// Every accessibility event, with the object's name as a screen reader would read it then.
struct Heard {
    QAccessible::Event type;
    QObject *object;
    QString name;
};
QList<Heard> heard;

void record_event(QAccessibleEvent *event)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(event->object());
    heard.append(
        { event->type(), event->object(), iface ? iface->text(QAccessible::Name) : QString() });
}

QStringList names_heard(QObject *object, QAccessible::Event type)
{
    QStringList names;
    for (const Heard &h : qAsConst(heard)) {
        if (h.object == object && h.type == type)
            names << h.name;
    }
    return names;
}

// The window, the worker and the machine, wired as at start-up.
struct App {
    explicit App(const QString &config) : session(config)
    {
        settings.productType = desired_fw_info().product.type;
        settings.firmwareRevision = desired_fw_info().revision;
        window = createMainWindow(&settings, nullptr, true);
        worker = std::make_unique<SM_A>(work_path(firmware_bin), work_path(uploaded_fw));
        worker->idle_interval_ms = 50;
        worker->connected_interval_ms = 100;
        machine = std::make_unique<SM_B>(worker.get(), desired_fw_info().product.type,
                                         desired_fw_info().revision);
        wire_application(qApp, window, worker.get(), machine.get(), &settings);
        QObject::connect(
            machine.get(), &QStateMachine::started, machine.get(), [this] { worker->start(); },
            Qt::DirectConnection);
        feedback = window->findChild<UpgradeFeedback *>();
        QApplication::setActiveWindow(window);
        machine->start();
    }
    ~App()
    {
        machine->stop();
        worker->request_stop();
        worker->wait();
        delete window;
    }
    bool reaches(QState *state, int timeout_ms = 30000)
    {
        return QTest::qWaitFor([&] { return machine->configuration().contains(state); },
                               timeout_ms);
    }
    QString status() const
    {
        return QAccessible::queryAccessibleInterface(window->statusLabel)->text(QAccessible::Name);
    }

    SimulatorSession session;
    GuiSettings settings { QStringLiteral(":resources/settings_GUI.json") };
    MainWindow *window = nullptr;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;
    UpgradeFeedback *feedback = nullptr;
};

} // namespace

class tst_Feedback : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { heard.clear(); }
    void upgradeIsHeard();
    void restartOverdue();
    void differenceStaysVisible();
};

void tst_Feedback::initTestCase()
{
    init_resources();
    QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
    QVERIFY(desired_fw_info().valid);
    // As when a screen reader is running: only then does Qt deliver accessibility events.
    QPlatformAccessibility *accessibility
        = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(accessibility);
    accessibility->setActive(true);
    QAccessible::installUpdateHandler(record_event);
}

// The button is reached and pressed with the keyboard; every step of the upgrade changes the
// names a screen reader reads, and the outcome is announced.
void tst_Feedback::upgradeIsHeard()
{
    App app(QStringLiteral("upgradable"));
    QVERIFY(app.reaches(app.machine->B2));
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(app.window->installButton);
    QCOMPARE(button->role(), QAccessible::Button);
    QCOMPARE(button->text(QAccessible::Name), QStringLiteral("4. Click here to start upgrade"));
    QVERIFY(!button->state().disabled);
    QTRY_COMPARE(QApplication::focusWidget(), app.window->installButton);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);

    QVERIFY(app.reaches(app.machine->B6));
    ProgressBar *bar = app.window->progressBar;
    QAccessibleInterface *progress = QAccessible::queryAccessibleInterface(bar);
    QCOMPARE(progress->role(), QAccessible::ProgressBar);
    QCOMPARE(progress->text(QAccessible::Name), QStringLiteral("Done. Disconnect USB cable."));
    QCOMPARE(progress->valueInterface()->currentValue().toInt(), 100);
    const QStringList steps = { "Upgrading firmware", "Restarting the device",
                                "Uploading & verifying", "Done. Disconnect USB cable." };
    const QStringList names = names_heard(bar, QAccessible::NameChanged);
    QVERIFY2(names.mid(names.size() - steps.size()) == steps,
             qPrintable(names.join(QLatin1Char('|'))));

    QCOMPARE(names_heard(bar, QAccessible::Alert),
             QStringList { QStringLiteral("Done. Disconnect USB cable.") });
    const QStringList statuses = names_heard(app.window->statusLabel, QAccessible::NameChanged);
    QVERIFY2(statuses.contains(QStringLiteral(
                 "The firmware is written. The device restarts with it; keep it connected.")),
             qPrintable(statuses.join(QLatin1Char('|'))));
    QCOMPARE(statuses.constLast(), app.status());
    QVERIFY(app.status().endsWith(desired_fw_info().revision));
}

// A device that does not come back after the write: the window says so and what to do, and
// goes on once it is back.
void tst_Feedback::restartOverdue()
{
    App app(QStringLiteral("upgradable"));
    QVERIFY(app.feedback);
    // The simulated device is away for a second after the write.
    app.feedback->setRestartLimit(200);
    QVERIFY(app.reaches(app.machine->B2));
    app.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(app.window->progressBar->format(),
                              QStringLiteral("The device did not come back"), 20000);
    QVERIFY(app.window->progressBar->isVisible());
    QCOMPARE(app.status(),
             QStringLiteral("The device did not come back after the write. Reconnect "
                            "it in its bootloader (steps 1 to 3); the check then "
                            "continues."));
    QVERIFY(names_heard(app.window->progressBar, QAccessible::Alert)
                .contains(QStringLiteral("The device did not come back")));
    QVERIFY(app.reaches(app.machine->B6));
}

// The read-back differs: the bar stays, in the failure look, and a click on it reaches the
// button under it to try again.
void tst_Feedback::differenceStaysVisible()
{
    App app(QStringLiteral("current_revision_corrupt"));
    QVERIFY(app.reaches(app.machine->B7));
    ProgressBar *bar = app.window->progressBar;
    QVERIFY(bar->isVisible());
    QVERIFY(bar->failed());
    QCOMPARE(bar->format(), QStringLiteral("FW differs"));
    QVERIFY(app.window->installButton->isEnabled());
    QCOMPARE(app.window->childAt(bar->geometry().center()), app.window->installButton);
    QCOMPARE(app.status(),
             QStringLiteral("The check after writing found a difference. Click the "
                            "red bar to write the firmware again."));
    QCOMPARE(names_heard(bar, QAccessible::Alert), QStringList { QStringLiteral("FW differs") });

    // Trying again starts a fresh run in the usual look.
    app.machine->do_download();
    QVERIFY(!bar->failed());
    QCOMPARE(bar->format(), QStringLiteral("Upgrading firmware"));
    QVERIFY(app.reaches(app.machine->B6));
}

QTEST_MAIN(tst_Feedback)
#include "tst_feedback.moc"
