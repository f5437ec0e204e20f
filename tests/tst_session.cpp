// One unit's upgrade as the session sequences and decides it, for the window and for
// velkora-flash: what comes next after each phase's result, what is remembered of the unit
// across its restart and across a failed write, and how it ends.

#include "engine/upgradesession.h"

#include <QtTest>

namespace {

// Rows identified as 2.8.1 count as current and are checked, while 2.7.0 counts as older and is
// written.
const QString wanted = QStringLiteral("2.8.1");
// It must stay different from the 43 that info_of() gives for "other", or the refusal rows would
// test nothing.
constexpr quint8 accepted = 132;

ListedDevice unit(const QString &serial = QStringLiteral("3276375E3231"),
                  const QString &port = QStringLiteral("1-2.1"), int devnum = 6)
{
    ListedDevice device;
    device.port_path = port;
    device.serial = serial;
    device.line_count = 4;
    device.devnum = devnum;
    return device;
}

// Each refusal word spoils one thing only: "blank" keeps the accepted type and "other" keeps a
// valid record, so a row shows which check refused the unit. "fails" yields a valid record without
// a revision, leaving the failed phase alone to end the session.
DeviceInfo info_of(const QString &what)
{
    DeviceInfo info;
    info.valid = what != QLatin1String("unknown");
    info.otp.blank = what == QLatin1String("blank");
    info.device_type = what == QLatin1String("other") ? 43 : accepted;
    // Anything beginning with 2 is taken as a revision without being parsed, which lets "2.x-beta"
    // reach the session as it stands.
    if (what.startsWith(QLatin1Char('2')))
        info.FW_revision = what;
    return info;
}

PhaseOutcome phase(const QString &result)
{
    static const QHash<QString, PhaseResult> results = {
        { "ok", PhaseResult::ok },
        { "failed", PhaseResult::write_failed },
        { "lost", PhaseResult::device_lost },
        { "busy", PhaseResult::busy },
        { "not_back", PhaseResult::not_back },
        { "changed", PhaseResult::device_changed },
        { "differs", PhaseResult::differs },
        { "not_read", PhaseResult::not_read },
        { "tool_failed", PhaseResult::tool_failed },
        { "interrupted", PhaseResult::interrupted },
    };
    return { results.value(result), result, ToolResult() };
}

// Plays one event ("identify 2.7.0", "write failed", "found SERIAL PORT DEVNUM", "answer" ...) and
// returns the step the session asks for next.
QString play(UpgradeSession &session, const QString &event)
{
    const QStringList words = event.split(QLatin1Char(' '));
    const QString what = words.value(0);
    const QString argument = words.value(1);
    if (what == QLatin1String("allow"))
        session.set_terms({ accepted, wanted, session.terms().front, true });
    else if (what == QLatin1String("allow-incomparable"))
        session.set_terms({ accepted, wanted, session.terms().front, false, true });
    else if (what == QLatin1String("found"))
        session.found(argument.isEmpty()
                          ? unit()
                          : unit(argument, words.value(2, "1-2.1"), words.value(3, "6").toInt()));
    else if (what == QLatin1String("identify"))
        session.identified(phase(argument == "fails" ? "tool_failed" : "ok"), info_of(argument));
    else if (what == QLatin1String("answer"))
        session.answer(argument != QLatin1String("no"));
    else if (what == QLatin1String("write"))
        session.written(phase(argument));
    else if (what == QLatin1String("restart"))
        session.restarted(phase(argument), unit());
    else if (what == QLatin1String("compare"))
        session.compared(phase(argument));
    return name_of(session.next());
}

// From the write onwards these four give await_restart, identify, read_back and ended in turn. The
// identification after the restart has to report the wanted revision for the check to follow.
const QStringList whole_write = { "write ok", "restart ok", "identify 2.8.1", "compare ok" };

} // namespace

class tst_Session : public QObject {
    Q_OBJECT

private slots:
    void sequence_data();
    void sequence();
};

// After each event, the step the session asks for; at the end its outcome.
void tst_Session::sequence_data()
{
    QTest::addColumn<int>("front");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("outcome");

    const int window = int(Front::window);
    const int one_shot = int(Front::one_shot);
    const int station = int(Front::station);
    const int forced = int(Front::forced);
    const auto row = [](const char *name, int front, QStringList events, QStringList steps,
                        const char *outcome) {
        events.prepend(QStringLiteral("found"));
        steps.prepend(QStringLiteral("identify"));
        QTest::newRow(name) << front << events << steps << QString::fromLatin1(outcome);
    };

    row("window: offered, written, back, checked", window,
        QStringList { "identify 2.7.0", "answer" } + whole_write,
        { "offer_write", "write", "await_restart", "identify", "read_back", "ended" }, "done");
    row("one-shot: written at once", one_shot, QStringList { "identify 2.7.0" } + whole_write,
        { "write", "await_restart", "identify", "read_back", "ended" }, "done");
    row("window: declined", window, { "identify 2.7.0", "answer no" }, { "offer_write", "ended" },
        "no_device");
    row("current: only checked", station, { "identify 2.8.1", "compare ok" },
        { "read_back", "ended" }, "already_current");
    row("current, --force: written", forced, QStringList { "identify 2.8.1" } + whole_write,
        { "write", "await_restart", "identify", "read_back", "ended" }, "done");
    row("current but differing: the window offers", window,
        { "identify 2.8.1", "compare differs", "answer" }, { "read_back", "offer_write", "write" },
        "read_back_differs");
    row("current but differing: the one-shot writes", one_shot,
        QStringList { "identify 2.8.1", "compare differs" } + whole_write,
        { "read_back", "write", "await_restart", "identify", "read_back", "ended" }, "done");
    for (int front : { window, station }) {
        const QByteArray name = front == window ? "window" : "station";
        row(("blank OTP refused: " + name).constData(), front, { "identify blank" }, { "ended" },
            "wrong_product");
        row(("other product refused: " + name).constData(), front, { "identify other" },
            { "ended" }, "wrong_product");
        row(("no record refused: " + name).constData(), front, { "identify unknown" }, { "ended" },
            "wrong_product");
        row(("identification fails: " + name).constData(), front, { "identify fails" }, { "ended" },
            "device_error");
    }
    // A failed write: the window offers it again while the unit stays; once it is gone, what
    // comes next is judged afresh, same serial number or not, and a half-written unit shows its
    // difference on the read-back.
    row("window: write fails, offered again", window,
        { "identify 2.7.0", "answer", "write failed", "answer", "write ok" },
        { "offer_write", "write", "offer_write", "write", "await_restart" }, "no_device");
    row("window: a failed write's unit found again is judged afresh", window,
        { "identify 2.7.0", "answer", "write lost", "found 3276375E3231 1-2.1 7", "identify 2.8.1",
          "compare differs" },
        { "offer_write", "write", "offer_write", "identify", "read_back", "offer_write" },
        "read_back_differs");
    row("station: write fails, nothing more", station, { "identify 2.7.0", "write failed" },
        { "write", "ended" }, "write_failed");
    row("a write refused before it began leaves the flash whole", window,
        { "identify 2.7.0", "answer", "write busy" }, { "offer_write", "write", "ended" }, "busy");
    row("not back: a later return is a new unit, checked", window,
        { "identify 2.7.0", "answer", "write ok", "restart not_back", "found", "identify 2.8.1",
          "compare ok" },
        { "offer_write", "write", "await_restart", "ended", "identify", "read_back", "ended" },
        "already_current");
    // The session of a unit ends with its outcome: the next one at the port, same serial number
    // or not, is judged afresh and never told of a write it did not get.
    row("after done and an unplug, the same serial is a new unit", window,
        QStringList { "identify 2.7.0", "answer" } + whole_write
            + QStringList { "found 3276375E3231 1-2.1 9", "identify 2.7.0" },
        { "offer_write", "write", "await_restart", "identify", "read_back", "ended", "identify",
          "offer_write" },
        "no_device");
    row("plugged in again during the restart: a new unit", one_shot,
        { "identify 2.7.0", "write ok", "restart ok", "found 3276375E3231 1-2.1 9",
          "identify 2.8.1", "compare ok" },
        { "write", "await_restart", "identify", "identify", "read_back", "ended" },
        "already_current");
    // After a write has started, whatever comes back is checked to be the written unit.
    row("another product back after the restart", station,
        { "identify 2.7.0", "write ok", "restart ok", "identify other" },
        { "write", "await_restart", "identify", "ended" }, "not_back");
    row("the old revision back after the restart", station,
        { "identify 2.7.0", "write ok", "restart ok", "identify 2.7.0" },
        { "write", "await_restart", "identify", "ended" }, "not_back");
    row("another serial back after the restart", one_shot,
        { "identify 2.7.0", "write ok", "restart changed" }, { "write", "await_restart", "ended" },
        "not_back");
    row("changed before the write: nothing written", window,
        { "identify 2.7.0", "answer", "write changed" }, { "offer_write", "write", "ended" },
        "no_device");
    // A check that could not be made is never a difference.
    row("window: check fails, the check is offered again", window,
        { "identify 2.8.1", "compare not_read", "answer", "compare ok" },
        { "read_back", "offer_check", "read_back", "ended" }, "already_current");
    row("one-shot: check fails", one_shot, { "identify 2.8.1", "compare not_read" },
        { "read_back", "ended" }, "not_checked");
    row("written but differing: the window offers again", window,
        { "identify 2.7.0", "answer", "write ok", "restart ok", "identify 2.8.1",
          "compare differs" },
        { "offer_write", "write", "await_restart", "identify", "read_back", "offer_write" },
        "read_back_differs");
    row("written but differing: unattended, not written again", station,
        { "identify 2.7.0", "write ok", "restart ok", "identify 2.8.1", "compare differs" },
        { "write", "await_restart", "identify", "read_back", "ended" }, "read_back_differs");
    // An image older than the unit's firmware, by version numbers (2.10 is newer than 2.8.1).
    row("one-shot: no downgrade by mistake", one_shot, { "identify 2.10.0" }, { "ended" },
        "downgrade_refused");
    row("station: downgrade asked for", station,
        QStringList { "allow", "identify 2.10.0" } + whole_write,
        { "identify", "write", "await_restart", "identify", "read_back", "ended" }, "done");
    row("window: its one image offered", window, { "identify 2.10.0" }, { "offer_write" },
        "no_device");
    // Revisions that cannot be ordered are never taken for an upgrade.
    row("a revision that is no version number is refused", one_shot, { "identify 2.x-beta" },
        { "ended" }, "downgrade_refused");
    row("an incomparable revision written when asked for", station,
        { "allow-incomparable", "identify 2.x-beta" }, { "identify", "write" }, "no_device");
    row("--allow-incomparable-revision still refuses an older image", station,
        { "allow-incomparable", "identify 2.10.0" }, { "identify", "ended" }, "downgrade_refused");
    row("--allow-downgrade also writes an incomparable one", station,
        { "allow", "identify 2.x-beta" }, { "identify", "write" }, "no_device");
    row("its pre-release is older: upgraded", station, { "identify 2.8.1-rc1" }, { "write" },
        "no_device");
    row("a later pre-release is newer: refused", station, { "identify 2.9.0-rc1" }, { "ended" },
        "downgrade_refused");
    row("2.8.1.0 is 2.8.1: only checked", station, { "identify 2.8.1.0", "compare ok" },
        { "read_back", "ended" }, "already_current");
    row("stopped during the check", one_shot, { "identify 2.8.1", "compare interrupted" },
        { "read_back", "ended" }, "interrupted");
}

void tst_Session::sequence()
{
    QFETCH(int, front);
    QFETCH(QStringList, events);
    QFETCH(QStringList, steps);
    QFETCH(QString, outcome);
    // The fourth term is left at its default, and only the "allow" event sets it. A new session
    // for each row keeps one unit's memory out of the next.
    UpgradeSession session({ accepted, wanted, Front(front) });
    QStringList seen;
    for (const QString &event : events)
        seen << play(session, event);
    QCOMPARE(seen, steps);
    QCOMPARE(name_of(session.outcome()), outcome);
}

QTEST_GUILESS_MAIN(tst_Session)
#include "tst_session.moc"
