// What the window shows for each step and outcome of an upgrade, without a widget: the one
// table (every Shown, with the embedded texts) and the view that follows the machine and the
// worker, for every way an upgrade ends.

#include "app/resources.h"
#include "device/devicediscovery.h"
#include "gui/guisettings.h"
#include "view/upgradeview.h"

#include <QTextDocumentFragment>
#include <QtTest>

namespace {

QString plain(const QString &html)
{
    return QTextDocumentFragment::fromHtml(html).toPlainText().simplified();
}

const DeviceSeen v3s_old { 132, QStringLiteral("2.7.0"), QStringLiteral("3276375E3231"), false };
const DeviceSeen v3s_current { 132, QStringLiteral("2.8.1"), QStringLiteral("3276375E3231"),
                               false };
const DeviceSeen v3s_written { 132, QStringLiteral("2.8.1"), QStringLiteral("3276375E3231"), true };
const DeviceSeen other { 43, QStringLiteral("1.0.0"), QStringLiteral("336032683536"), false };
const DeviceSeen blank { 0, QString(), QStringLiteral("336032683536"), false };

struct Fixture {
    Fixture()
        : settings(QStringLiteral(":resources/settings_GUI.json")),
          view([this](const QString &id) { return settings.labelText(id); }, 132,
               QStringLiteral("2.8.1"))
    {
        view.set_log_path(QStringLiteral("/var/log/velkora.log"));
    }

    // Plays one event: "B3" (the machine entered it, with the device of the story), "written",
    // "write_failed", "restart_failed", "check_failed", "click", "stop", "stop_writing",
    // "worker_ended", "several".
    void play(const QString &event, const DeviceSeen &device)
    {
        if (event.startsWith(QLatin1Char('B')))
            view.entered(MachineState(event.mid(1).toInt() - 1), device);
        else if (event == QLatin1String("written"))
            view.written();
        else if (event == QLatin1String("write_failed"))
            view.write_failed(QStringLiteral("the device went away during the write (exit 74)"));
        else if (event == QLatin1String("restart_failed"))
            view.restart_failed(QStringLiteral("the device did not come back within 30 s"));
        else if (event == QLatin1String("check_failed"))
            view.check_failed(QStringLiteral("the flash could not be read back (exit code 74)"));
        else if (event == QLatin1String("click"))
            view.clicked(MachineState::B1);
        else if (event == QLatin1String("stop"))
            view.stop(false);
        else if (event == QLatin1String("stop_writing"))
            view.stop(true);
        else if (event == QLatin1String("worker_ended"))
            view.worker_ended();
        else if (event == QLatin1String("several"))
            view.readiness(several_devices, 2);
        else if (event == QLatin1String("silent"))
            silence();
    }

    // The silence watch runs out.
    void silence()
    {
        view.set_silence_limit(1);
        view.start_silence_watch();
        QTest::qWait(300);
    }

    GuiSettings settings;
    UpgradeView view;
};

} // namespace

class tst_View : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { init_resources(); }
    void story_data();
    void story();
    void everyRowHasItsText();
};

// Each way an upgrade goes, as the machine's states and the worker's reports come: what stays
// on the window at the end.
void tst_View::story_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("device"); // 0 old revision, 1 current, 2 other, 3 blank
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("look");
    QTest::addColumn<bool>("click");

    const int hidden = int(BarKind::hidden);
    const int outcome = int(BarKind::outcome);
    const int full = int(BarKind::full);
    const int running = int(Look::running);
    const int success = int(Look::success);
    const int warning = int(Look::warning);
    const int failure = int(Look::failure);
    const auto row = [](const char *name, QStringList events, int device, const char *shown,
                        const char *status, int bar, const char *caption, int look, bool click) {
        QTest::newRow(name) << events << device << shown << status << bar << caption << look
                            << click;
    };
    row("no device", { "B1" }, 0, "no_device", "The USB cable must have", hidden, "", running,
        false);
    row("two devices", { "B1", "several" }, 0, "no_device", "2 devices are connected", hidden, "",
        running, false);
    row("offered", { "B1", "B2" }, 0, "offered", "Connected to a V3S with firmware version 2.7.0",
        hidden, "", running, false);
    row("another product", { "B1", "B8" }, 2, "other_product", "This is a K7 Relay", hidden, "",
        running, false);
    row("blank identity", { "B1", "B9" }, 3, "no_identity", "serial number: 336032683536", hidden,
        "", running, false);
    row("writing", { "B1", "B2", "B3" }, 0, "writing", "Writing firmware 2.8.1 in place of 2.7.0",
        int(BarKind::running), "Upgrading firmware", running, false);
    row("restarting, the device away", { "B1", "B2", "B3", "written", "B1" }, 0, "restarting",
        "The firmware is written", full, "Restarting the device", running, false);
    row("not back", { "B1", "B2", "B3", "written", "B1", "restart_failed" }, 0, "not_back",
        "did not come back", outcome, "The device did not come back", warning, false);
    row("done", { "B1", "B2", "B3", "written", "B1", "B4", "B6" }, 1, "done",
        "Connected to a V3S with firmware version 2.8.1", outcome, "Done. Disconnect USB cable.",
        success, false);
    row("already current", { "B1", "B4", "B6" }, 1, "already_current",
        "already has firmware 2.8.1, checked", outcome, "Done. Disconnect USB cable.", success,
        false);
    row("differs after the write", { "B1", "B2", "B3", "written", "B1", "B4", "B7" }, 1, "differs",
        "The check after writing found a difference", outcome, "FW differs", failure, true);
    row("differs, nothing written", { "B1", "B4", "B7" }, 1, "differs_unwritten",
        "has firmware 2.8.1, but its flash differs", outcome, "FW differs", failure, true);
    // A failed write stays told: the device staying, and the device gone.
    row("write failed", { "B1", "B2", "B3", "write_failed", "B5" }, 0, "write_failed",
        "could not be written: the device went away during the write.", outcome, "Write failed",
        failure, true);
    row("write failed, the device gone", { "B1", "B2", "B3", "B5", "write_failed", "B1" }, 0,
        "write_failed", "could not be written", outcome, "Write failed", failure, true);
    row("a click without a device", { "B1", "B2", "B3", "B5", "B1", "click" }, 0, "click_no_device",
        "Nothing to write: no device", hidden, "", running, false);
    row("back with an incomplete firmware", { "B1", "B2", "B3", "B5", "B1", "B5" }, 1,
        "write_unfinished", "This V3S holds an incomplete firmware", outcome, "Incomplete firmware",
        failure, true);
    // A check that could not be made is never a difference.
    row("check failed", { "B1", "B4", "B10", "check_failed" }, 1, "check_failed",
        "The check could not be made, nothing was compared: the flash could not be read back.",
        outcome, "Check failed", failure, true);
    row("stopped while offered", { "B1", "B2", "stop" }, 0, "stopped", "Stopped",
        int(BarKind::settle), "", running, false);
    row("stopped during the write, written", { "B1", "B2", "B3", "stop_writing", "written" }, 0,
        "written_not_checked", "it was not checked", outcome, "Written, not checked", warning,
        false);
    row("stopped during the write, failed",
        { "B1", "B2", "B3", "stop_writing", "write_failed", "worker_ended" }, 0,
        "write_failed_stopped", "The program is stopped", outcome, "Write failed", failure, false);
    // The restart wait is quiet for longer than a tool run: that is no silent tool.
    row("restarting, quiet", { "B1", "B2", "B3", "written", "silent" }, 0, "restarting",
        "The firmware is written", full, "Restarting the device", running, false);
    row("writing, the tool silent", { "B1", "B2", "B3", "silent" }, 0, "no_answer",
        "The device does not answer", outcome, "No answer", failure, false);
    row("stopped while restarting", { "B1", "B2", "B3", "written", "stop" }, 0,
        "written_not_checked", "it was not checked", outcome, "Written, not checked", warning,
        false);
}

void tst_View::story()
{
    QFETCH(QStringList, events);
    QFETCH(int, device);
    QFETCH(QString, shown);
    QFETCH(QString, status);
    QFETCH(int, bar);
    QFETCH(QString, caption);
    QFETCH(int, look);
    QFETCH(bool, click);
    const DeviceSeen devices[] = { v3s_old, v3s_current, other, blank };
    Fixture fixture;
    for (const QString &event : events) {
        const bool after_write = events.indexOf(QStringLiteral("written")) >= 0
            && events.indexOf(QStringLiteral("written")) < events.indexOf(event);
        fixture.play(event, after_write ? v3s_written : devices[device]);
    }
    const Screen &screen = fixture.view.screen();
    QCOMPARE(name_of(screen.shown), shown);
    QVERIFY2(plain(screen.status).contains(status), qPrintable(plain(screen.status)));
    QCOMPARE(int(screen.bar), bar);
    QCOMPARE(screen.caption, caption);
    if (bar == int(BarKind::outcome))
        QCOMPARE(int(screen.look), look);
    QCOMPARE(screen.invites_click, click);
    // A failure says where the log is; nothing else does.
    QCOMPARE(plain(screen.status).contains(QLatin1String("Details for support")),
             screen.look == Look::failure && bar == int(BarKind::outcome));
    // Never a firmware claimed for a device whose write did not finish.
    if (shown.startsWith(QLatin1String("write")) && shown != QLatin1String("written_not_checked"))
        QVERIFY(!plain(screen.status).contains(QLatin1String("has firmware")));
}

// Every row of the table finds its text among the embedded labels.
void tst_View::everyRowHasItsText()
{
    Fixture fixture;
    ScreenFacts facts;
    facts.product_type = 132;
    facts.accepted_type = 132;
    facts.revision = QStringLiteral("2.7.0");
    facts.wanted_revision = QStringLiteral("2.8.1");
    facts.reason = QStringLiteral("a reason");
    for (int i = 0; i <= int(Shown::no_answer); ++i) {
        const Screen screen = screen_for(Shown(i), facts, [&fixture](const QString &id) {
            const QString text = fixture.settings.labelText(id);
            if (text.isEmpty())
                qWarning().noquote() << "no text for" << id;
            return text;
        });
        QCOMPARE(int(screen.shown), i);
        QVERIFY2(!plain(screen.status).isEmpty(), qPrintable(name_of(Shown(i))));
        QVERIFY2(!plain(screen.status).contains(QLatin1Char('%')), qPrintable(screen.status));
        QCOMPARE(screen.caption.isEmpty(),
                 screen.bar != BarKind::running && screen.bar != BarKind::full
                     && screen.bar != BarKind::outcome);
    }
}

QTEST_MAIN(tst_View)
#include "tst_view.moc"
