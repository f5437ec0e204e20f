// What the window shows for each step and outcome of an upgrade, without a widget: the one
// table (every Shown, with the embedded texts) and the view that follows the upgrade session, for
// every way an upgrade ends.

#include "device/devicediscovery.h"
#include "gui/guisettings.h"
#include "view/sessionshown.h"
#include "view/upgradeview.h"
#include "window/resources.h"

#include <QTextDocumentFragment>
#include <QtTest>

namespace {

// Makes one plain line of a status, so that a story's fragment is found even where tags or line
// breaks run through it.
QString plain(const QString &html)
{
    return QTextDocumentFragment::fromHtml(html).toPlainText().simplified();
}

// Port and line count are the same for every unit, so stories tell units apart by serial number
// and device number alone. The same serial with a new number, such as 5 and then 7, is a unit that
// went away and came back.
ListedDevice unit(const QString &serial, int devnum)
{
    ListedDevice device;
    device.port_path = QStringLiteral("1-2.1");
    device.serial = serial;
    device.line_count = 4;
    device.devnum = devnum;
    return device;
}

// Turns a story's word into what an identification reads. "2.7.0" gives type 132 with that
// revision, "other" gives type 43 with 1.0.0, and "blank" gives type 0 with no revision. Only a
// word that starts with "2" is taken as a revision.
DeviceInfo info_of(const QString &what)
{
    DeviceInfo info;
    // Valid for a blank unit too: the read worked and found no identity. A read that failed is
    // played as "identify fails", with a default DeviceInfo.
    info.valid = true;
    info.otp.blank = what == QLatin1String("blank");
    info.device_type = what == QLatin1String("blank") ? 0
        : what == QLatin1String("other")              ? 43
                                                      : 132;
    // The type stands in two places, and both must agree or the unit would contradict itself.
    info.otp.product.type = info.device_type;
    info.FW_revision = what.startsWith(QLatin1Char('2')) ? what
        : what == QLatin1String("other")                 ? QStringLiteral("1.0.0")
                                                         : QString();
    return info;
}

// The reasons are worded with their technical part in brackets, which the window is expected to
// drop: "the write failed (exit code 74, dfu-util: chunk)" is looked for as "the write failed." in
// the stories.
PhaseOutcome phase(const QString &result)
{
    static const QHash<QString, PhaseOutcome> phases = {
        { "ok", { PhaseResult::ok, QString(), ToolResult() } },
        { "failed",
          { PhaseResult::write_failed, "the write failed (exit code 74, dfu-util: chunk)",
            ToolResult() } },
        { "lost",
          { PhaseResult::device_lost, "the device went away during the write (exit code 74)",
            ToolResult() } },
        { "changed",
          { PhaseResult::device_changed,
            "the device changed before the write (its OTP names K7 (type 43), not V3S (type "
            "132)); nothing written",
            ToolResult() } },
        { "tool_failed",
          { PhaseResult::tool_failed, "OTP read failed (exit code 74)", ToolResult() } },
        { "not_back",
          { PhaseResult::not_back, "the device did not come back within 30 s", ToolResult() } },
        { "differs",
          { PhaseResult::differs, "the flash read back differs from the image", ToolResult() } },
        { "not_read",
          { PhaseResult::not_read, "the flash could not be read back (exit code 74)",
            ToolResult() } },
    };
    // A word that is not in the table gives a default PhaseOutcome without a message, so a story
    // with a new result needs its entry above.
    return phases.value(result);
}

// Joins a real session and a real view without a worker or a window. play() feeds the session and
// hands its state to the view, as the worker's reports would; events of the window go straight to
// the view.
struct Fixture {
    // The view's lookup captures this, so a Fixture has to stay where it was built and must not be
    // copied or moved.
    Fixture()
        : settings(QStringLiteral(":resources/settings_GUI.json")),
          view([this](const QString &id) { return settings.labelText(id); }, 132,
               QStringLiteral("2.8.1")),
          session({ 132, QStringLiteral("2.8.1"), Front::window })
    {
        view.set_log_path(QStringLiteral("/var/log/velkora.log"));
    }

    // Plays one event of the session, whose state the view then takes ("found SERIAL DEVNUM",
    // "identify 2.7.0", "answer", "write failed", "restart ok", "compare differs"), or of the
    // window: "B1" (the machine has no identified device), "click" (in B1), "stop",
    // "stop_writing", "worker_ended", "several", "silent".
    void play(const QString &event)
    {
        // "found 3276375E3231 5" splits into the event, the serial number and the device number; a
        // part that is missing is an empty string. "identify fails" is tested before plain
        // "identify", which would otherwise take "fails" for a kind of unit.
        const QString what = event.section(QLatin1Char(' '), 0, 0);
        const QString argument = event.section(QLatin1Char(' '), 1, 1);
        if (what == QLatin1String("found"))
            session.found(unit(argument, event.section(QLatin1Char(' '), 2, 2).toInt()));
        else if (what == QLatin1String("identify") && argument == QLatin1String("fails"))
            session.identified(phase(QStringLiteral("tool_failed")), DeviceInfo());
        else if (what == QLatin1String("identify"))
            session.identified(phase(QStringLiteral("ok")), info_of(argument));
        else if (what == QLatin1String("answer"))
            session.answer(true);
        else if (what == QLatin1String("write"))
            session.written(phase(argument));
        else if (what == QLatin1String("restart"))
            session.restarted(phase(argument), unit(session.device().serial, 7));
        else if (what == QLatin1String("compare"))
            session.compared(phase(argument));
        else
            return play_window(event);
        // Reached after events of the session only. An event of the window has returned by now, so
        // "B1" or "stop" does not bring the session's old state to the view a second time.
        view.session(session.state());
    }

    // The session hears nothing of these: after "B1" it still holds the unit, and the view alone
    // knows that the device is gone. An unknown event fails the test, but QFAIL returns only from
    // this function, so the events after it still play.
    void play_window(const QString &event)
    {
        if (event == QLatin1String("B1"))
            view.entered(MachineState::B1);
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
        else
            QFAIL(qPrintable(QStringLiteral("no such event: ") + event));
    }

    // The silence watch runs out.
    void silence()
    {
        // The limit is set before the watch starts. The wait is far longer than the limit and runs
        // the event loop, without which no timer of the view could fire.
        view.set_silence_limit(1);
        view.start_silence_watch();
        QTest::qWait(300);
    }

    // The order of the members counts: the view's lookup reads the settings, so they are built
    // before the view and destroyed after it.
    GuiSettings settings;
    UpgradeView view;
    UpgradeSession session;
};

// The common beginnings of the stories, each made by adding to the one above. They are built in
// the order written here, so a list must stand below the one it extends.
const QStringList found = { "B1", "found 3276375E3231 5" };
const QStringList offered = found + QStringList { "identify 2.7.0" };
const QStringList writing = offered + QStringList { "answer" };
// "B1" between the write and the restart is the device leaving the bus. "restart ok" brings back
// the same serial number as device 7, which is why the lists that go on from here find number 7.
const QStringList written = writing + QStringList { "write ok", "B1", "restart ok" };
const QStringList done
    = written + QStringList { "found 3276375E3231 7", "identify 2.8.1", "compare ok" };

} // namespace

// The stories test how the view moves from one screen to the next, and the last test goes through
// the table behind them on its own, whatever events lead to a row.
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
    // Compared with name_of(), so a mismatch prints the names of the screens and not their
    // numbers.
    QTest::addColumn<QString>("shown");
    // A fragment that the status must contain, not the whole line.
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("caption");
    // Compared only for a bar of kind outcome. The rows with another bar carry running here as a
    // filler.
    QTest::addColumn<int>("look");
    QTest::addColumn<bool>("click");

    const int hidden = int(BarKind::hidden);
    const int outcome = int(BarKind::outcome);
    const int full = int(BarKind::full);
    const int running = int(Look::running);
    const int success = int(Look::success);
    const int warning = int(Look::warning);
    const int failure = int(Look::failure);
    // The values must follow the order of the columns above, as QTest fills a row from left to
    // right.
    const auto row = [](const char *name, QStringList events, const char *shown, const char *status,
                        int bar, const char *caption, int look, bool click) {
        QTest::newRow(name) << events << shown << status << bar << caption << look << click;
    };
    row("no device", { "B1" }, "no_device", "The USB cable must have", hidden, "", running, false);
    row("two devices", { "B1", "several" }, "no_device", "2 devices are connected", hidden, "",
        running, false);
    row("offered", offered, "offered", "Connected to a V3S with firmware version 2.7.0", hidden, "",
        running, false);
    // 2.9.0 is newer than the 2.8.1 the fixture carries, so the same events that lead to a plain
    // offer for 2.7.0 lead to a downgrade here.
    row("newer firmware: a downgrade", found + QStringList { "identify 2.9.0" },
        "downgrade_offered", "This V3S has firmware 2.9.0, newer than the 2.8.1 this tool carries",
        hidden, "", running, false);
    row("another product", found + QStringList { "identify other" }, "other_product",
        "This is a K7 Relay", hidden, "", running, false);
    row("blank identity", QStringList { "B1", "found 336032683536 5", "identify blank" },
        "no_identity", "serial number: 336032683536", hidden, "", running, false);
    row("writing", writing, "writing", "Writing firmware 2.8.1 in place of 2.7.0",
        int(BarKind::running), "Upgrading firmware", running, false);
    row("restarting, the device away", written, "restarting", "The firmware is written", full,
        "Restarting the device", running, false);
    // Finding the unit again is not enough to leave the screen; the restart is over only when the
    // unit has been identified and compared.
    row("restarting, identified again", written + QStringList { "found 3276375E3231 7" },
        "restarting", "The firmware is written", full, "Restarting the device", running, false);
    // Built from writing and not from written, as that list already ends with a restart that went
    // well.
    row("not back", writing + QStringList { "write ok", "B1", "restart not_back" }, "not_back",
        "did not come back: the device did not come back within 30 s", outcome,
        "The device did not come back", warning, false);
    // The same "identify other" is another product when nothing was written. After a write it
    // means that the unit just written is missing, so the line speaks of that one.
    row("another unit back", written + QStringList { "found 3276375E3231 7", "identify other" },
        "not_back", "did not come back: another unit came back at the port", outcome,
        "The device did not come back", warning, false);
    // The write itself went well, so a failed identification is a warning about the return and not
    // a failed write.
    row("written, then not identified",
        written + QStringList { "found 3276375E3231 7", "identify fails" }, "not_back",
        "did not come back: OTP read failed.", outcome, "The device did not come back", warning,
        false);
    row("done", done, "done", "Connected to a V3S with firmware version 2.8.1", outcome,
        "Done. Disconnect USB cable.", success, false);
    // With 2.8.1 on the unit the comparison follows at once, with no answer and no write. The
    // result is therefore told as already current and not as done.
    row("already current", found + QStringList { "identify 2.8.1", "compare ok" },
        "already_current", "already has firmware 2.8.1, checked", outcome,
        "Done. Disconnect USB cable.", success, false);
    // The same comparison result has two screens: this one after a write, differs_unwritten when
    // the tool has written nothing.
    row("differs after the write",
        written + QStringList { "found 3276375E3231 7", "identify 2.8.1", "compare differs" },
        "differs", "The check after writing found a difference", outcome, "FW differs", failure,
        true);
    // A firmware block is not the unit's firmware when its flash differs from it.
    row("differs, nothing written", found + QStringList { "identify 2.8.1", "compare differs" },
        "differs_unwritten",
        "firmware block names 2.8.1 but its flash differs: the firmware is incomplete or damaged",
        outcome, "FW differs", failure, true);
    // The unit names 2.8.1 itself, but its flash was found to differ. The line must not say that
    // 2.8.1 is replaced by 2.8.1.
    row("writing over an incomplete firmware",
        found + QStringList { "identify 2.8.1", "compare differs", "answer" }, "writing",
        "Writing firmware 2.8.1 in place of an incomplete or damaged firmware",
        int(BarKind::running), "Upgrading firmware", running, false);
    // The unit was found with 2.7.0, but a write that broke off may have left only part of it, so
    // the old number is no longer named.
    row("writing again after a failed write", writing + QStringList { "write failed", "answer" },
        "writing", "Writing firmware 2.8.1 in place of an incomplete or damaged firmware",
        int(BarKind::running), "Upgrading firmware", running, false);
    // A changed device was not touched, so this is a warning with no click, while a failed write
    // invites another try.
    row("changed before the write", writing + QStringList { "write changed" }, "device_changed",
        "Nothing was written: the device changed before the write", outcome,
        "Device changed, nothing written", warning, false);
    // A failure stays told until a new unit is judged: the device staying, and the device gone.
    row("write failed", writing + QStringList { "write failed" }, "write_failed",
        "could not be written: the write failed.", outcome, "Write failed", failure, true);
    row("write failed, the device gone", writing + QStringList { "write lost", "B1" },
        "write_failed", "could not be written: the device went away during the write", outcome,
        "Write failed", failure, true);
    // The click keeps the failure on the window and adds what to do between the reason and the
    // hint at the log. Without a failure before it, the same click gives click_no_device.
    row("write failed, a click without a device",
        writing + QStringList { "write lost", "B1", "click" }, "write_failed",
        "could not be written: the device went away during the write. No device is connected "
        "now: connect it in its bootloader (steps 1 to 3), then press the button again. Details "
        "for support",
        outcome, "Write failed", failure, true);
    // Device 8 is found but not identified yet, so it says nothing that could replace the failure.
    row("write failed, then a unit being identified",
        writing + QStringList { "write lost", "B1", "found 3276375E3231 8" }, "write_failed",
        "could not be written", outcome, "Write failed", failure, true);
    row("check failed, the device gone",
        found + QStringList { "identify 2.8.1", "compare not_read", "B1" }, "check_failed",
        "nothing was compared: the flash could not be read back.", outcome, "Check failed", failure,
        true);
    // A missing identity is no outcome with a bar, yet it stays after the unplug as well, so the
    // serial number can still be read.
    row("blank identity, the device gone",
        QStringList { "B1", "found 336032683536 5", "identify blank", "B1" }, "no_identity",
        "serial number: 336032683536", hidden, "", running, false);
    row("a click without a device", { "B1", "click" }, "click_no_device",
        "Nothing to write: no device", hidden, "", running, false);
    // After an outcome and an unplug the next unit is new, whatever its serial number.
    row("done, unplugged", done + QStringList { "B1" }, "ready_next", "Last device: Done.", outcome,
        "Done", success, false);
    // The caption is just "Done" now: with the cable already out, the request to disconnect it is
    // dropped.
    row("done, unplugged, the next one identifying",
        done + QStringList { "B1", "found 3276375E3231 9" }, "ready_next", "Last device: Done.",
        outcome, "Done", success, false);
    // The serial number is that of the unit just finished. It must be judged from the start and
    // offered, not taken for the written unit coming back.
    row("done, unplugged, the same serial with an old firmware",
        done + QStringList { "B1", "found 3276375E3231 9", "identify 2.7.0" }, "offered",
        "Connected to a V3S with firmware version 2.7.0", hidden, "", running, false);
    // The earlier unit was written whole, and that mark must not pass to this one: the result is
    // differs_unwritten, not differs.
    row("done, unplugged, the same serial with the current firmware",
        done + QStringList { "B1", "found 3276375E3231 9", "identify 2.8.1", "compare differs" },
        "differs_unwritten", "its flash differs", outcome, "FW differs", failure, true);
    // A check that could not be made is never a difference.
    row("check failed", found + QStringList { "identify 2.8.1", "compare not_read" },
        "check_failed",
        "The check could not be made, nothing was compared: the flash could not be read back.",
        outcome, "Check failed", failure, true);
    row("stopped while offered", offered + QStringList { "stop" }, "stopped", "Stopped",
        int(BarKind::settle), "", running, false);
    // The write is played to its end after the stop. No restart or comparison follows, so success
    // cannot be claimed and the look is a warning.
    row("stopped during the write, written", writing + QStringList { "stop_writing", "write ok" },
        "written_not_checked", "it was not checked", outcome, "Written, not checked", warning,
        false);
    // With the worker ended no one could serve a click, so the button no longer invites one,
    // unlike after the same failure without a stop.
    row("stopped during the write, failed",
        writing + QStringList { "stop_writing", "write failed", "worker_ended" },
        "write_failed_stopped", "The program is stopped", outcome, "Write failed", failure, false);
    // A close during a write that then failed: the window stays with the failure, stopped.
    row("closed during a write that failed", writing + QStringList { "write failed", "stop" },
        "write_failed_stopped", "could not be written: the write failed. The program is stopped",
        outcome, "Write failed", failure, false);
    // The restart wait is quiet for longer than a tool run: that is no silent tool.
    row("restarting, quiet", written + QStringList { "silent" }, "restarting",
        "The firmware is written", full, "Restarting the device", running, false);
    // During a write the tool is expected to report, so the same silence that means nothing in the
    // restart wait is told as no answer here.
    row("writing, the tool silent", writing + QStringList { "silent" }, "no_answer",
        "The device does not answer", outcome, "No answer", failure, false);
    row("stopped while restarting", written + QStringList { "stop" }, "written_not_checked",
        "it was not checked", outcome, "Written, not checked", warning, false);
}

void tst_View::story()
{
    QFETCH(QStringList, events);
    QFETCH(QString, shown);
    QFETCH(QString, status);
    QFETCH(int, bar);
    QFETCH(QString, caption);
    QFETCH(int, look);
    QFETCH(bool, click);
    // A new session and view for each row, so no story starts with the outcome of another.
    Fixture fixture;
    for (const QString &event : events)
        fixture.play(event);
    const Screen &screen = fixture.view.screen();
    QCOMPARE(name_of(screen.shown), shown);
    QVERIFY2(plain(screen.status).contains(status), qPrintable(plain(screen.status)));
    QCOMPARE(int(screen.bar), bar);
    QCOMPARE(screen.caption, caption);
    // With any other bar the row's look is only a filler and is not compared.
    if (bar == int(BarKind::outcome))
        QCOMPARE(int(screen.look), look);
    QCOMPARE(screen.invites_click, click);
    // A failure says where the log is; nothing else does.
    QCOMPARE(plain(screen.status).contains(QLatin1String("Details for support")),
             screen.look == Look::failure && bar == int(BarKind::outcome));
    // Never a firmware claimed for a device whose write did not finish, nor a check after
    // writing told of a unit that was not written.
    if (shown.startsWith(QLatin1String("write")) && shown != QLatin1String("written_not_checked"))
        QVERIFY(!plain(screen.status).contains(QLatin1String("has firmware")));
    // Asks the session and not the row whether the unit was written whole, so a wrong row cannot
    // hide a wrong claim.
    if (!fixture.session.written_whole())
        QVERIFY(!plain(screen.status).contains(QLatin1String("after writing")));
}

// Every row of the table finds its text among the embedded labels.
void tst_View::everyRowHasItsText()
{
    // Used for its settings alone; its view and session play no part here.
    Fixture fixture;
    // Filled so that the texts have values for their placeholders. One that stays unfilled would
    // leave its "%" in the line, which is looked for below.
    ScreenFacts facts;
    facts.product_type = 132;
    facts.accepted_type = 132;
    facts.revision = QStringLiteral("2.7.0");
    facts.wanted_revision = QStringLiteral("2.8.1");
    facts.reason = QStringLiteral("a reason");
    facts.last_outcome = Shown::done;
    facts.lock_holder = QStringLiteral("velkora-flash");
    // Goes through the values from 0 to downgrade_offered, so a Shown placed after that one is
    // covered only when this bound moves with it.
    for (int i = 0; i <= int(Shown::downgrade_offered); ++i) {
        // Wraps the lookup to name a label that has no text. The checks below tell only which
        // screen suffers, not which label is missing.
        const Screen screen = screen_for(Shown(i), facts, [&fixture](const QString &id) {
            const QString text = fixture.settings.labelText(id);
            if (text.isEmpty())
                qWarning().noquote() << "no text for" << id;
            return text;
        });
        // The screen must be the one that was asked for, so a value without a row cannot pass with
        // the row of another.
        QCOMPARE(int(screen.shown), i);
        QVERIFY2(!plain(screen.status).isEmpty(), qPrintable(name_of(Shown(i))));
        QVERIFY2(!plain(screen.status).contains(QLatin1Char('%')), qPrintable(screen.status));
        // Checks both directions: a running, full or outcome bar must have a caption, and any
        // other kind, such as settle when stopped, must have none.
        QCOMPARE(screen.caption.isEmpty(),
                 screen.bar != BarKind::running && screen.bar != BarKind::full
                     && screen.bar != BarKind::outcome);
    }
}

QTEST_MAIN(tst_View)
#include "tst_view.moc"
