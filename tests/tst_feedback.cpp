// What the window tells, and what a screen reader hears, while the assembled flow runs
// against the simulated device: one continuous story from the click to the outcome, the
// restart after the write, a difference that stays visible, a button reachable by keyboard.

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "info/fwinfo.h"
#include "support/simulatorsession.h"
#include "view/upgradeview.h"
#include "window/resources.h"
#include "window/wiring.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLabel>
#include <QTextDocumentFragment>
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
    explicit App(const QString &config, bool fast_progress = true) : session(config, fast_progress)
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
        view = window->findChild<UpgradeView *>();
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
    QString text(const char *id) const
    {
        return QTextDocumentFragment::fromHtml(settings.labelText(QLatin1String(id)))
            .toPlainText()
            .simplified();
    }

    SimulatorSession session;
    GuiSettings settings { QStringLiteral(":resources/settings_GUI.json") };
    MainWindow *window = nullptr;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;
    UpgradeView *view = nullptr;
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
    void outcomes_data();
    void outcomes();
    void stopEndsInTheTruth_data();
    void stopEndsInTheTruth();
    void silentToolIsTold();
    void writeFailureStays();
    void keyCannotStartAWrite();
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
    // Read by its percentage; a bar the user cannot move offers nothing to change.
    QCOMPARE(progress->text(QAccessible::Value), QStringLiteral("100%"));
    QVERIFY(!progress->valueInterface());
    const QStringList actions
        = progress->actionInterface() ? progress->actionInterface()->actionNames() : QStringList();
    QVERIFY2(!actions.contains(QAccessibleActionInterface::increaseAction())
                 && !actions.contains(QAccessibleActionInterface::decreaseAction()),
             qPrintable(actions.join(QLatin1Char('|'))));
    const QStringList steps = { "Upgrading firmware", "Restarting the device",
                                "Uploading & verifying", "Done. Disconnect USB cable." };
    const QStringList names = names_heard(bar, QAccessible::NameChanged);
    QVERIFY2(names.mid(names.size() - steps.size()) == steps,
             qPrintable(names.join(QLatin1Char('|'))));

    // Success is heard as the bar's new name; alerts are for what asks the user to act.
    QVERIFY(names_heard(bar, QAccessible::Alert).isEmpty());
    QCOMPARE(bar->look(), ProgressBar::Look::success);
    // A hidden bar never exposed its placeholder text.
    QVERIFY(!names.contains(QStringLiteral("This text should not be visible!")));
    const QStringList statuses = names_heard(app.window->statusLabel, QAccessible::NameChanged);
    // While the write runs: what is written over what, and not to disconnect.
    const QString writing
        = QStringLiteral("Writing firmware %1 in place of 2.7.0. Do not disconnect "
                         "the USB cable or switch the device off until this ends.")
              .arg(desired_fw_info().revision);
    QVERIFY2(statuses.contains(writing), qPrintable(statuses.join(QLatin1Char('|'))));
    QVERIFY2(statuses.contains(QStringLiteral(
                 "The firmware is written. The device restarts with it; keep it connected.")),
             qPrintable(statuses.join(QLatin1Char('|'))));
    QCOMPARE(statuses.constLast(), app.status());
    QVERIFY(app.status().endsWith(desired_fw_info().revision));
    // The status line is a live region: each new text is announced once, as an alert that
    // comes into view, in the order it was shown.
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(app.window->statusLabel);
    QCOMPARE(status->role(), QAccessible::AlertMessage);
    const QStringList announced = names_heard(app.window->statusLabel, QAccessible::ObjectShow);
    const QString said = announced.join(QLatin1Char('|'));
    QVERIFY2(announced.contains(writing) && announced.constLast() == app.status(),
             qPrintable(said));
    for (int i = 1; i < announced.size(); ++i)
        QVERIFY2(announced.at(i) != announced.at(i - 1), qPrintable(said));
}

// A device that does not come back after the write: the window says so and what to do, and
// goes on once it is back.
void tst_Feedback::restartOverdue()
{
    App app(QStringLiteral("upgradable"));
    // The simulated device is away for a second after the write.
    app.worker->restart_times.restart_timeout_ms = 200;
    QVERIFY(app.reaches(app.machine->B2));
    app.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(app.window->progressBar->format(),
                              QStringLiteral("The device did not come back"), 20000);
    QVERIFY(app.window->progressBar->isVisible());
    QCOMPARE(app.status(),
             QStringLiteral("The firmware is written, but the unit written did not come back: "
                            "the device did not come back within 0 s. Reconnect it in its "
                            "bootloader (steps 1 to 3); it is then checked."));
    QVERIFY(names_heard(app.window->progressBar, QAccessible::Alert)
                .contains(QStringLiteral("The device did not come back")));
    // Not a success: the user has to act.
    QCOMPARE(app.window->progressBar->look(), ProgressBar::Look::warning);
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
    QVERIFY2(app.status().contains(QLatin1String("Press the button (now 'FW differs')")),
             qPrintable(app.status()));
    // The button is named by what lies over it and what it does, not by a colour.
    QCOMPARE(app.window->installButton->accessibleName(),
             QStringLiteral("FW differs: press to try again"));
    QCOMPARE(names_heard(bar, QAccessible::Alert), QStringList { QStringLiteral("FW differs") });

    // Trying again starts a fresh run in the usual look, and the followed instruction goes.
    // The session takes the answer, and the window follows it.
    app.machine->do_download();
    QTRY_VERIFY(!bar->failed());
    // A slow machine (a sanitizer build) may look only once the fast simulator wrote: a step of
    // the new run, whichever.
    const QStringList run_steps { QStringLiteral("Upgrading firmware"),
                                  QStringLiteral("Restarting the device"),
                                  QStringLiteral("Uploading & verifying"),
                                  QStringLiteral("Done. Disconnect USB cable.") };
    QVERIFY2(run_steps.contains(bar->format()), qPrintable(bar->format()));
    QVERIFY2(!app.status().contains(QLatin1String("Press the button")), qPrintable(app.status()));
    QVERIFY(app.reaches(app.machine->B6));
}

// Each situation the simulator offers ends in a text that is true for it, with what to do,
// in the look of its kind; warnings and failures are alerts.
void tst_Feedback::outcomes_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("look");
    QTest::addColumn<QString>("status");

    const QString revision = desired_fw_info().revision;
    const int none = -1;
    QTest::newRow("already current")
        << "current_firmware"
        << "Done. Disconnect USB cable." << int(ProgressBar::Look::success)
        << QStringLiteral("This V3S already has firmware %1, checked: nothing to write.")
               .arg(revision);
    QTest::newRow("differs, nothing written")
        << "current_revision_corrupt"
        << "FW differs" << int(ProgressBar::Look::failure)
        << QStringLiteral("This V3S's firmware block names %1 but its flash differs: the "
                          "firmware is incomplete or damaged.")
               .arg(revision);
    QTest::newRow("other product")
        << "other_product" << QString() << none
        << "This is a K7 Relay. This tool upgrades the Velkora V3 & V3S only.";
    QTest::newRow("unlisted product") << "unlisted_product" << QString() << none
                                      << "Contact support and give them its serial number: ";
    QTest::newRow("blank identity")
        << "blank_otp" << QString() << none << "Contact support and give them its serial number: ";
    QTest::newRow("identity read fails")
        << "otp_read_fails" << QString() << none
        << "its identity could not be read. Disconnect it, then connect it again";
}

void tst_Feedback::outcomes()
{
    QFETCH(QString, config);
    QFETCH(QString, format);
    QFETCH(int, look);
    QFETCH(QString, status);
    App app(config);
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(status), qPrintable(app.status()), 20000);
    ProgressBar *bar = app.window->progressBar;
    if (format.isEmpty()) {
        QVERIFY(bar->isHidden());
        QVERIFY(!app.window->installButton->isEnabled());
    } else {
        QTRY_COMPARE(bar->format(), format);
        QVERIFY(bar->isVisible());
        QCOMPARE(int(bar->look()), look);
        QCOMPARE(names_heard(bar, QAccessible::Alert).isEmpty(),
                 look == int(ProgressBar::Look::success));
    }
    // A dead end stays put: the cable hint does not come back while the device is there.
    QTest::qWait(1500);
    QVERIFY2(app.status().contains(status), qPrintable(app.status()));
}

// Q or Escape stops: the button starts nothing any more and nothing advances, except a write
// in progress, which ends in its real result with what to do next.
void tst_Feedback::stopEndsInTheTruth_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("click");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("status");

    QTest::newRow("offered, not clicked")
        << "upgradable" << false << QString() << "Stopped: the device is no longer watched.";
    QTest::newRow("stopped while writing")
        << "upgradable" << true << "Written, not checked"
        << "The firmware is written, but it was not checked: the program was stopped.";
    QTest::newRow("write fails after the stop") << "write_fails" << true << "Write failed"
                                                << "The firmware could not be written: ";
}

void tst_Feedback::stopEndsInTheTruth()
{
    QFETCH(QString, config);
    QFETCH(bool, click);
    QFETCH(QString, format);
    QFETCH(QString, status);
    // Writes at the simulated device's own pace, so that the stop comes during one.
    App app(config, false);
    QVERIFY(app.reaches(app.machine->B2));
    ProgressBar *bar = app.window->progressBar;
    if (click) {
        QTest::mouseClick(app.window->installButton, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return app.worker->write_in_progress(); }, 20000));
    }
    QTest::keyClick(app.window, Qt::Key_Escape);
    QVERIFY(!app.window->installButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(app.worker->isFinished(), 30000);
    QTRY_VERIFY2(app.status().contains(status), qPrintable(app.status()));
    if (format.isEmpty()) {
        QVERIFY(bar->isHidden());
    } else {
        QCOMPARE(bar->format(), format);
        QVERIFY(bar->isVisible());
        QVERIFY(!bar->timer->isActive());
        QCOMPARE(bar->look(),
                 format == QLatin1String("Write failed") ? ProgressBar::Look::failure
                                                         : ProgressBar::Look::warning);
        QVERIFY(!names_heard(bar, QAccessible::Alert).isEmpty());
    }

    // Neither the button, nor the A key, nor a late click starts anything.
    const QString shown = app.status();
    const int value = bar->value();
    QTest::keyClick(app.window, Qt::Key_A);
    QVERIFY(!app.window->installButton->isEnabled());
    app.window->installButton->click();
    app.machine->do_download();
    QTest::qWait(300);
    QVERIFY(!bar->timer->isActive());
    QCOMPARE(bar->value(), value);
    QCOMPARE(app.status(), shown);
}

// A device tool that does not answer within the runner's first wait: the window says so and
// what to do, instead of the cable hint.
void tst_Feedback::silentToolIsTold()
{
    App app(QStringLiteral("hang"));
    app.session.tool().set_timeout_ms(300);
    app.view->set_silence_limit(800);
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(app.text("status_toolSilent")),
                              qPrintable(app.status()), 10000);
}

// A failed write stays told, seconds later too, and never turns into a claim about the
// half-written flash; a click writes again.
void tst_Feedback::writeFailureStays()
{
    App app(QStringLiteral("write_fails"));
    QVERIFY(app.reaches(app.machine->B2));
    QTest::mouseClick(app.window->installButton, Qt::LeftButton);
    QVERIFY(app.reaches(app.machine->B5));
    const QString failed = QStringLiteral("The firmware could not be written: ");
    QTRY_VERIFY2(app.status().startsWith(failed), qPrintable(app.status()));
    for (int seconds : { 4, 8 }) {
        QTest::qWait(4000);
        QVERIFY2(app.status().startsWith(failed),
                 qPrintable(QStringLiteral("%1 s: %2").arg(seconds).arg(app.status())));
        QCOMPARE(app.window->progressBar->format(), QStringLiteral("Write failed"));
        QVERIFY(app.window->progressBar->isVisible());
    }
    const QStringList statuses = names_heard(app.window->statusLabel, QAccessible::NameChanged);
    QVERIFY2(statuses.filter(QStringLiteral("has firmware")).isEmpty(),
             qPrintable(statuses.join(QLatin1Char('|'))));
    QVERIFY(names_heard(app.window->progressBar, QAccessible::NameChanged)
                .filter(QStringLiteral("Uploading"))
                .isEmpty());

    // The red bar lets the click through to the button: the write starts again.
    QVERIFY(app.window->installButton->isEnabled());
    const auto writes_heard = [&app] {
        return names_heard(app.window->progressBar, QAccessible::NameChanged)
            .count(QStringLiteral("Upgrading firmware"));
    };
    const int heard = writes_heard();
    QTest::mouseClick(app.window->installButton, Qt::LeftButton);
    QTRY_COMPARE(writes_heard(), heard + 1);
    QVERIFY(app.worker->published_device().identification > 0);
}

// The A key enables the button in any state, but a click starts only what the session offers:
// for another product, nothing, and the window stays as it was.
void tst_Feedback::keyCannotStartAWrite()
{
    App app(QStringLiteral("other_product"));
    QVERIFY(app.reaches(app.machine->B8));
    QTRY_VERIFY(app.status().contains(QLatin1String("This is a K7 Relay")));
    const QString shown = app.status();
    QVERIFY(!app.window->installButton->isEnabled());
    QTest::keyClick(app.window, Qt::Key_A);
    QVERIFY(app.window->installButton->isEnabled());
    QTest::mouseClick(app.window->installButton, Qt::LeftButton);
    QTest::qWait(500);
    QVERIFY(app.machine->configuration().contains(app.machine->B8));
    QVERIFY(app.window->progressBar->isHidden());
    QCOMPARE(app.status(), shown);
    QCOMPARE(app.worker->current_request(), int(no_request));
    QVERIFY(names_heard(app.window->progressBar, QAccessible::NameChanged)
                .filter(QStringLiteral("Upgrading"))
                .isEmpty());
}

QTEST_MAIN(tst_Feedback)
#include "tst_feedback.moc"
