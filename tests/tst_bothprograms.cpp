// The window and velkora-flash reach the same outcome for the same unit: each situation of the
// policy table, prepared in the simulator, served once by velkora-flash and once by the window
// (whose user clicks once wherever the window offers a write), each by its session's own outcome.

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
#include "window/resources.h"
#include "window/wiring.h"

#include <QApplication>
#include <QtTest>

#include <memory>

namespace {

// The outcome of the window's session for the unit: its user clicks once wherever the window
// offers a write or a check, and the unit's outcome is the session's, once it ends or offers
// again after the click.
QString window_outcome(const QString &config)
{
    SimulatorSession session(config);
    GuiSettings settings(QStringLiteral(":resources/settings_GUI.json"));
    settings.productType = desired_fw_info().product.type;
    settings.firmwareRevision = desired_fw_info().revision;
    std::unique_ptr<MainWindow> window(createMainWindow(&settings, nullptr, true));
    SM_A worker(work_path(firmware_bin), work_path(uploaded_fw));
    worker.idle_interval_ms = 50;
    worker.connected_interval_ms = 100;
    SM_B machine(&worker, settings.productType, settings.firmwareRevision);
    wire_application(qApp, window.get(), &worker, &machine, &settings);
    QObject::connect(
        &machine, &QStateMachine::started, &machine, [&worker] { worker.start(); },
        Qt::DirectConnection);
    const UpgradeView *view = window->findChild<UpgradeView *>();
    // Every state the session passes, as the window receives it.
    QList<SessionState> states;
    QObject::connect(&worker, &SM_A::sig_Session, window.get(),
                     [&states](const SessionState &state) { states << state; });
    machine.start();

    int clicked_at = -1;
    bool served_after_click = false;
    QString outcome;
    const bool ended = QTest::qWaitFor(
        [&] {
            if (states.isEmpty())
                return false;
            const SessionState &last = states.constLast();
            const bool offer = last.next == Step::offer_write || last.next == Step::offer_check;
            for (int i = qMax(clicked_at, 0); clicked_at >= 0 && i < states.size(); ++i)
                served_after_click = served_after_click || states.at(i).next == Step::write
                    || states.at(i).next == Step::read_back;
            if (offer && clicked_at < 0 && window->installButton->isEnabled()) {
                clicked_at = states.size();
                window->installButton->click();
                return false;
            }
            const bool told = last.next == Step::ended || (offer && served_after_click);
            if (last.has_outcome && told)
                outcome = name_of(last.outcome);
            return !outcome.isEmpty();
        },
        60000);
    if (!ended)
        outcome = QStringLiteral("no outcome, shown: ") + name_of(view->shown());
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
