// The window's view of the upgrade as a user meets it: what stays after an unplug, what the
// line says with no device or a tool that keeps silent, and the texts that must not rely on
// colour. With the embedded settings' texts.
#include "device/devicediscovery.h"
#include "device/toolfault.h"
#include "gui/guisettings.h"
#include "view/upgradeview.h"
#include "window/resources.h"

#include <QTextDocumentFragment>
#include <QtTest>

#include <memory>

namespace {

// The view under test is built for type 132, so a state that carries 43 stands for a unit of
// another product.
constexpr quint8 v3s = 132;
constexpr quint8 k7 = 43;

// The view's lines are rich text. fromHtml() drops the tags, and simplified() trims the ends and
// turns line breaks and runs of blanks into one space, so a test can match the start or end of a
// line however it is laid out.
QString plain(const QString &rich)
{
    return QTextDocumentFragment::fromHtml(rich).toPlainText().simplified();
}

// The session's state as the worker passes it on.
SessionState state(Step next, Phase phase, Outcome outcome, Situation situation,
                   quint8 product = v3s, const QString &revision = QStringLiteral("2.8.1"))
{
    SessionState state;
    state.next = next;
    state.phase = phase;
    state.outcome = outcome;
    // Derived from the step, so that outcome counts only once the session has ended. A state at
    // offer_write must still pass some Outcome: it passes no_device, which means nothing while
    // has_outcome is false.
    state.has_outcome = next == Step::ended;
    state.judgement.situation = situation;
    state.product_type = product;
    state.revision = revision;
    // The same serial number in every state: a unit met later in a test looks like the earlier
    // one, and only its step and judgement can tell the view that it is new.
    state.device.serial = QStringLiteral("3276375E3231");
    return state;
}

// A unit that has been judged and waits for the user: its 2.7.0 differs from the 2.8.1 the view is
// built with in init().
const SessionState offered = state(Step::offer_write, Phase::judge, Outcome::no_device,
                                   Situation::revision_differs, v3s, QStringLiteral("2.7.0"));

} // namespace

// The settings are loaded once in initTestCase(). QtTest then calls init() before each test
// function and each data row, so every case starts from a new view in B1 and no outcome, lock or
// limit leaks from one case to the next.
class tst_UpgradeView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void noDeviceSaysNoneFoundYet();
    void outcomeStaysAfterUnplug_data();
    void outcomeStaysAfterUnplug();
    void newSituationReplacesTheOutcome();
    void downgradeIsToldAsOne();
    void silentToolIsWaitedFor();
    void accessDeniedNamesTheRule_data();
    void accessDeniedNamesTheRule();
    void failuresSayWhatToPress_data();
    void failuresSayWhatToPress();
    void lockedOutServesNothing();
    void unusableWorkFolderIsThePcs();
    void toolThatCannotRunIsToldAsSuch_data();
    void toolThatCannotRunIsToldAsSuch();
    void toolThatStopsStartingIsTold();

private:
    // Read anew at every call, which the QTRY macros rely on: they evaluate the expression again
    // until the line changes.
    QString status() const { return plain(m_view->screen().status); }
    TextLookup texts() const
    {
        // The lookup holds this and reads m_settings only when a text is asked for, so the
        // settings must stay loaded as long as a view made with it lives.
        return [this](const QString &id) { return m_settings->labelText(id); };
    }

    // Declared before the view and so destroyed after it, as the view's lookup reads from it.
    std::unique_ptr<GuiSettings> m_settings;
    std::unique_ptr<UpgradeView> m_view;
};

void tst_UpgradeView::initTestCase()
{
    // The settings file is opened by a resource path, so the resources are set up first.
    init_resources();
    m_settings = std::make_unique<GuiSettings>(QStringLiteral(":resources/settings_GUI.json"));
    // A failure here makes QtTest skip the test functions, so none of them runs with missing
    // texts.
    QVERIFY(m_settings->valid);
}

void tst_UpgradeView::init()
{
    m_view = std::make_unique<UpgradeView>(texts(), v3s, QStringLiteral("2.8.1"));
    m_view->set_log_path(QStringLiteral("/tmp/run.log"));
    // B1 is the machine without an identified device. Tests that play no other event read the line
    // this call leaves.
    m_view->entered(MachineState::B1);
}

void tst_UpgradeView::noDeviceSaysNoneFoundYet()
{
    // The steps first, the cable hint under them.
    const QString line = status();
    QVERIFY2(line.startsWith(QLatin1String("No device found yet: do steps 1 to 3.")),
             qPrintable(line));
    QVERIFY2(line.endsWith(QLatin1String("'Micro B' plug and a 'Type A' plug.")), qPrintable(line));
}

void tst_UpgradeView::outcomeStaysAfterUnplug_data()
{
    QTest::addColumn<SessionState>("ended");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("look");

    // state() leaves written_whole at its default, so the row for a finished write sets it by
    // hand. The next row ends in read_back too, but after a check alone, and leaves it unset.
    SessionState done = state(Step::ended, Phase::read_back, Outcome::done, Situation::written);
    done.written_whole = true;
    QTest::newRow("done") << done << "Last device: Done." << int(Look::success);
    QTest::newRow("already current")
        << state(Step::ended, Phase::read_back, Outcome::already_current,
                 Situation::revision_current)
        << "Last device: Done, nothing to write." << int(Look::success);
    // This one ends in the judging phase, before any write, hence a warning look and not a
    // success.
    QTest::newRow("other product")
        << state(Step::ended, Phase::judge, Outcome::wrong_product, Situation::other_product, k7)
        << "Last device: Other product, nothing written." << int(Look::warning);
}

void tst_UpgradeView::outcomeStaysAfterUnplug()
{
    QFETCH(SessionState, ended);
    QFETCH(QString, kept);
    QFETCH(int, look);

    // The order makes the case: the outcome comes first, then B1 as the unplug. B1 with no outcome
    // before it gives the "No device found yet" line instead.
    m_view->session(ended);
    m_view->entered(MachineState::B1);

    QCOMPARE(m_view->shown(), Shown::ready_next);
    QVERIFY2(status().startsWith(kept), qPrintable(status()));
    QVERIFY2(status().contains(QLatin1String("Ready for the next device")), qPrintable(status()));
    // The outcome's bar stays in its look; it takes no click, there is no device.
    QCOMPARE(m_view->screen().bar, BarKind::outcome);
    QCOMPARE(int(m_view->screen().look), look);
    QVERIFY(!m_view->screen().invites_click);
    QVERIFY(!m_view->screen().caption.isEmpty());

    // The next unit, being identified, leaves it; once judged, it replaces it.
    SessionState next;
    // Only the serial number is filled in, and it is that of the unit that just ended. The step is
    // still the default one, so there is no judgement yet that could take the outcome's place.
    next.device.serial = ended.device.serial;
    m_view->session(next);
    QCOMPARE(m_view->shown(), Shown::ready_next);
    m_view->session(offered);
    QCOMPARE(m_view->shown(), Shown::offered);
}

void tst_UpgradeView::newSituationReplacesTheOutcome()
{
    m_view->session(state(Step::ended, Phase::read_back, Outcome::already_current,
                          Situation::revision_current));
    m_view->entered(MachineState::B1);
    QCOMPARE(m_view->shown(), Shown::ready_next);
    // The count goes into the line, here "2 devices are connected". Several devices need the user
    // to act, so this report does replace the kept outcome, while a unit still being identified
    // does not.
    m_view->readiness(several_devices, 2);
    QCOMPARE(m_view->shown(), Shown::no_device);
    QVERIFY2(status().startsWith(QLatin1String("2 devices are connected")), qPrintable(status()));
}

// A newer firmware than the tool's is told as such, and the button says what it writes.
void tst_UpgradeView::downgradeIsToldAsOne()
{
    // 2.9.0 against the view's 2.8.1. The situation is given ready-made, so this tests the wording
    // and not the comparison of versions.
    m_view->session(state(Step::offer_write, Phase::judge, Outcome::no_device, Situation::downgrade,
                          v3s, QStringLiteral("2.9.0")));
    QCOMPARE(m_view->shown(), Shown::downgrade_offered);
    QVERIFY2(status().startsWith(QLatin1String("This V3S has firmware 2.9.0, newer than the 2.8.1 "
                                               "this tool carries")),
             qPrintable(status()));
    QCOMPARE(m_view->screen().button, QStringLiteral("4. Click here to write the older 2.8.1"));
    // The same view then gets an ordinary offer, to show that the downgrade's button text does not
    // stick.
    m_view->session(offered);
    QCOMPARE(m_view->screen().button, QStringLiteral("4. Click here to start upgrade"));
}

void tst_UpgradeView::silentToolIsWaitedFor()
{
    // The waiting limit has to be the shorter one, or the line for no answer would come before the
    // waiting line was seen. Both run out well within the 2000 ms that each check below allows.
    m_view->set_waiting_limit(50);
    m_view->set_silence_limit(400);
    m_view->start_silence_watch();
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(QLatin1String("Waiting for the device tool")),
                              qPrintable(status()), 2000);
    // An answer ends the waiting.
    m_view->alive();
    // Checked at once, as alive() changes the line without a delay. The watch is not started again
    // after it, so the waiting line can return only if alive() leaves the watch running.
    QVERIFY2(status().startsWith(QLatin1String("No device found yet")), qPrintable(status()));
    // A tool that stays silent until the runner gives up is told as not answering.
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(QLatin1String("Waiting for the device tool")),
                              qPrintable(status()), 2000);
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(QLatin1String("The device does not answer")),
                              qPrintable(status()), 2000);
}

void tst_UpgradeView::accessDeniedNamesTheRule_data()
{
    QTest::addColumn<QString>("rule");
    // Chooses the advice: with true the rule is in place and only udev has to reload it, with
    // false the file must first be copied.
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("installed package")
        << "/usr/lib/udev/rules.d/70-velkora-dfu.rules" << true
        << "The rule /usr/lib/udev/rules.d/70-velkora-dfu.rules is installed: run sudo udevadm "
           "control --reload and sudo udevadm trigger";
    QTest::newRow("run from a build")
        << "/src/packaging/70-velkora-dfu.rules" << false
        << "Copy /src/packaging/70-velkora-dfu.rules to /etc/udev/rules.d/";
}

void tst_UpgradeView::accessDeniedNamesTheRule()
{
    QFETCH(QString, rule);
    QFETCH(bool, installed);
    QFETCH(QString, expected);
    // Given before the report, so the rule is known when access_denied makes the line.
    m_view->set_access_rule(rule, installed);
    m_view->readiness(access_denied, 1);
    QVERIFY2(status().contains(expected), qPrintable(status()));
    QVERIFY2(status().startsWith(QLatin1String("A device is connected, but you may not open it.")),
             qPrintable(status()));
}

void tst_UpgradeView::failuresSayWhatToPress_data()
{
    QTest::addColumn<int>("shown");
    // These are failures that leave the button open for another try; each row is named after its
    // Shown.
    for (Shown shown :
         { Shown::differs, Shown::differs_unwritten, Shown::write_failed, Shown::check_failed })
        QTest::newRow(qPrintable(name_of(shown))) << int(shown);
}

void tst_UpgradeView::failuresSayWhatToPress()
{
    QFETCH(int, shown);
    // The table is asked directly, with the facts a failure would bring, so no session has to be
    // played up to each of them.
    ScreenFacts facts;
    facts.product_type = v3s;
    facts.revision = QStringLiteral("2.8.1");
    facts.reason = QStringLiteral("the write failed (exit code 74, dfu-util: chunk)");
    facts.log_path = QStringLiteral("/home/someone/.local/share/velkora-upgrade/logs/x.log");
    const Screen screen = screen_for(Shown(shown), facts, texts());
    const QString line = plain(screen.status);
    QVERIFY(screen.invites_click);
    QVERIFY2(line.contains(QLatin1String("press the button"), Qt::CaseInsensitive),
             qPrintable(line));
    // The word boundaries matter: "compared" ends in the same three letters and may well stand in
    // the line of a failed check.
    QVERIFY2(!line.contains(QRegularExpression(QStringLiteral("\\bred\\b"))), qPrintable(line));
    // The log by the control that opens it; no path to be cut at the window's edge.
    QVERIFY2(line.endsWith(QLatin1String("Details for support are in the log: press Show log "
                                         "(Ctrl+L).")),
             qPrintable(line));
    // The path was given in the facts, so its absence shows that the line leaves it out on
    // purpose.
    QVERIFY2(!line.contains(QLatin1String("x.log")), qPrintable(line));
}

void tst_UpgradeView::lockedOutServesNothing()
{
    m_view->locked_out(QStringLiteral("velkora-flash (process 42 of user line)"));
    QCOMPARE(m_view->shown(), Shown::locked_out);
    QVERIFY2(status().startsWith(QLatin1String("velkora-flash (process 42 of user line) serves "
                                               "devices on this machine")),
             qPrintable(status()));
    // A judged unit and a change of readiness would each replace an ordinary screen; neither may
    // lift the lock's.
    m_view->session(offered);
    m_view->readiness(several_devices, 2);
    QCOMPARE(m_view->shown(), Shown::locked_out);
}

// An identification that failed for the work folder blames the PC, names the tool's words and
// keeps nothing of the device's failure; the next pass forgets it.
void tst_UpgradeView::unusableWorkFolderIsThePcs()
{
    m_view->work_area_unusable(
        QStringLiteral("exit code 73, dfu-util: Cannot open file otp.bin for writing"));
    // The cause was reported just before, and this call, which alone would blame the device, now
    // has to name the folder.
    m_view->identification_failed();
    QVERIFY2(status().startsWith(QLatin1String("The device is fine, but this PC's work folder "
                                               "cannot be used: exit code 73")),
             qPrintable(status()));
    // "identity" is the word of the device's own failure, as the last check of this test shows.
    QVERIFY(!status().contains(QLatin1String("identity")));
    // The same identification_failed() after new_pass() gives the device's line, so the folder's
    // fault lasts for one pass only.
    m_view->new_pass();
    m_view->identification_failed();
    QVERIFY2(status().startsWith(QLatin1String("A device is connected, but its identity")),
             qPrintable(status()));
}

void tst_UpgradeView::toolThatCannotRunIsToldAsSuch_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("advice");
    QTest::newRow("no work area") << int(ToolFault::Kind::work_area_unusable)
                                  << "Cannot create a work folder in /where (system words)."
                                  << "Fix that folder";
    QTest::newRow("full disk") << int(ToolFault::Kind::disk_full)
                               << "The disk of the temporary folder /where is full (system words)."
                               << "Free some space there, or name another folder in TMPDIR";
    QTest::newRow("noexec") << int(ToolFault::Kind::cannot_start)
                            << "The device tool cannot start from the temporary folder /tmp "
                               "(system words)."
                            << "That folder must allow programs to run";
}

void tst_UpgradeView::toolThatCannotRunIsToldAsSuch()
{
    QFETCH(int, kind);
    QFETCH(QString, start);
    QFETCH(QString, advice);
    // The fault carries two paths, and each kind names the one that matters: /where for the work
    // area and the full disk, /tmp for a tool that cannot start.
    m_view->tool_cannot_run({ ToolFault::Kind(kind), QStringLiteral("/where"),
                              QStringLiteral("/tmp"), QStringLiteral("system words") });
    // Whatever the worker or the machine would say after it, with a device attached or none.
    m_view->entered(MachineState::B1);
    m_view->readiness(no_hint, 1);
    m_view->identification_failed();
    m_view->alive();
    QCOMPARE(m_view->shown(), Shown::tool_cannot_run);
    const QString line = status();
    QVERIFY2(line.startsWith(start) && line.contains(advice), qPrintable(line));
    QVERIFY2(line.endsWith(QLatin1String("press Show log (Ctrl+L).")), qPrintable(line));
    QVERIFY2(!line.contains(QLatin1String("No device")) && !line.contains(QLatin1String("Micro B")),
             qPrintable(line));
    // A click could not help, as there is no tool to run.
    QVERIFY(!m_view->screen().invites_click);
}

// The tool that served stops starting (its folder changed under it): said, never as no device,
// and gone once it starts again.
void tst_UpgradeView::toolThatStopsStartingIsTold()
{
    // Only the line changes here; the Shown stays no_device. Unlike the fault given to
    // tool_cannot_run(), which outlasts later reports, this one is a readiness and the next
    // readiness clears it.
    m_view->readiness(tool_cannot_start, 0);
    QCOMPARE(m_view->shown(), Shown::no_device);
    QVERIFY2(status().startsWith(QLatin1String("The device tool no longer starts"))
                 && status().endsWith(QLatin1String("press Show log (Ctrl+L).")),
             qPrintable(status()));
    QVERIFY(!status().contains(QLatin1String("No device found")));
    m_view->readiness(no_hint, 0);
    QVERIFY2(status().startsWith(QLatin1String("No device found yet")), qPrintable(status()));
}

// A QCoreApplication is enough: no widget is made, and the checks that wait need only its event
// loop.
QTEST_GUILESS_MAIN(tst_UpgradeView)
#include "tst_upgradeview.moc"
