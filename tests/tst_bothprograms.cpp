// The window and velkora-flash reach the same outcome for the same unit: each situation of the
// policy table, prepared in the simulator, served once by velkora-flash and once by the window
// (whose user clicks once wherever the window offers a write), both driven by one session.

#include "app/resources.h"
#include "app/wiring.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/workarea.h"
#include "flashrun.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "info/fwinfo.h"
#include "support/simulatorsession.h"
#include "view/upgradeview.h"

#include <QApplication>
#include <QtTest>

#include <memory>

namespace {

// What the window's last screen says of the unit, as velkora-flash names its outcomes.
QString outcome_shown(Shown shown)
{
    // Several screens share one outcome. The empty string of the default case means that the story
    // is still going on, and window_outcome() keeps polling on it.
    switch (shown) {
    case Shown::done:
        return QStringLiteral("done");
    case Shown::already_current:
        return QStringLiteral("already_current");
    case Shown::write_failed:
    case Shown::write_unfinished:
        return QStringLiteral("write_failed");
    case Shown::differs:
        return QStringLiteral("read_back_differs");
    case Shown::check_failed:
        return QStringLiteral("not_checked");
    case Shown::other_product:
    case Shown::no_identity:
        return QStringLiteral("wrong_product");
    case Shown::not_back:
        return QStringLiteral("not_back");
    default:
        return QString();
    }
}

// The window's story for one unit: its user clicks once where a write is offered, and the
// outcome is the first screen that ends the story after that.
QString window_outcome(const QString &config)
{
    // Declared first and so destroyed last: the simulator stays installed until the machine, the
    // worker and the window are gone.
    SimulatorSession session(config);
    GuiSettings settings(QStringLiteral(":resources/settings_GUI.json"));
    // Product and revision come from the embedded firmware, so the window judges the unit by the
    // same image that it would write.
    settings.productType = desired_fw_info().product.type;
    settings.firmwareRevision = desired_fw_info().revision;
    std::unique_ptr<MainWindow> window(createMainWindow(&settings, nullptr, true));
    SM_A worker(work_path(firmware_bin), work_path(uploaded_fw));
    worker.idle_interval_ms = 50;
    worker.connected_interval_ms = 100;
    SM_B machine(&worker, settings.productType, settings.firmwareRevision);
    wire_application(qApp, window.get(), &worker, &machine, &settings);
    // The worker thread starts only once the machine reports that it runs, so the machine is there
    // for the worker's first signals.
    QObject::connect(
        &machine, &QStateMachine::started, &machine, [&worker] { worker.start(); },
        Qt::DirectConnection);
    const UpgradeView *view = window->findChild<UpgradeView *>();
    // This only schedules the start; the initial state is entered when the wait below processes
    // events.
    machine.start();

    bool clicked = false;
    QString outcome;
    // The condition is polled while events are processed, so the click, the machine and the
    // worker's queued signals all make progress inside this wait.
    const bool ended = QTest::qWaitFor(
        [&] {
            const Screen &screen = view->screen();
            const bool offered = screen.shown == Shown::offered || screen.invites_click;
            if (offered && !clicked && window->installButton->isEnabled()) {
                clicked = true;
                window->installButton->click();
                // The screen seen before the click is not judged; the next poll reads a new one.
                return false;
            }
            outcome = outcome_shown(screen.shown);
            // A screen that names an outcome but still invites a click does not end the story
            // until the click was made. An already_current screen without such an invitation ends
            // it with no click at all.
            return !outcome.isEmpty() && (clicked || !screen.invites_click);
        },
        60000);
    // After a timeout the text names the screen that the window was stuck on, and the comparison
    // in sameOutcome() prints it.
    if (!ended)
        outcome = QStringLiteral("no outcome, shown: ") + name_of(view->shown());
    // The worker must have ended before this function returns, since the objects it works with are
    // destroyed then.
    machine.stop();
    worker.request_stop();
    worker.wait();
    return outcome;
}

// Takes the outcome from the last record that the run wrote. A missing simulator or record gives a
// text that equals no expected outcome, so the comparison fails and shows the reason.
QString flash_outcome(const QString &config)
{
    FlashRun run;
    if (run.setupSimulator(config) != 0)
        return QStringLiteral("no simulator");
    run.run({ QStringLiteral("-s"), QStringLiteral("--timeout"), QStringLiteral("20"),
              QStringLiteral("--record"), run.filePath(QStringLiteral("records.jsonl")) });
    const QList<QJsonObject> records = run.records(QStringLiteral("records.jsonl"));
    return records.isEmpty() ? QStringLiteral("no record")
                             : records.constLast().value(QStringLiteral("outcome")).toString();
}

} // namespace

// Each row of sameOutcome_data() names a simulator configuration and the one outcome that both
// programs must reach for it.
class tst_BothPrograms : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameOutcome_data();
    void sameOutcome();
};

void tst_BothPrograms::initTestCase()
{
    init_resources();
    // The worker in window_outcome() is given paths in the work area, so the files are unpacked
    // there before a test runs.
    QVERIFY(extract_payload({ firmware_dfu, firmware_bin, dfu_util_exe }, true));
    QVERIFY(desired_fw_info().valid);
}

void tst_BothPrograms::sameOutcome_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("revision differs") << "upgradable"
                                      << "done";
    QTest::newRow("revision current") << "current_firmware"
                                      << "already_current";
    // The revision matches here as in the row before, yet a write is expected: the flash contents
    // count, not the revision alone.
    QTest::newRow("current, but the flash differs") << "current_revision_corrupt"
                                                    << "done";
    QTest::newRow("other product") << "other_product"
                                   << "wrong_product";
    QTest::newRow("unlisted product") << "unlisted_product"
                                      << "wrong_product";
    QTest::newRow("blank OTP") << "blank_otp"
                               << "wrong_product";
    QTest::newRow("write fails") << "write_fails"
                                 << "write_failed";
}

void tst_BothPrograms::sameOutcome()
{
    QFETCH(QString, config);
    QFETCH(QString, outcome);
    // Each helper sets the configuration up for itself, so the window does not meet a unit that
    // velkora-flash has already upgraded.
    QCOMPARE(flash_outcome(config), outcome);
    QCOMPARE(window_outcome(config), outcome);
}

// The window consists of widgets, which need a QApplication; the guiless main would not do.
QTEST_MAIN(tst_BothPrograms)
#include "tst_bothprograms.moc"
