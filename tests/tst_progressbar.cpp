/*
 * Tests a progress bar that fills over a given duration by timer ticks, can be pushed ahead by
 * reported values, and signals once when its run ends. Each test builds its own bar, starts a run
 * and then looks at the bar's fields and timer directly or waits in the event loop for ticks. The
 * duration outlives a run, so a later start without a valid one reuses it, while the value begins
 * at 0 again. The timed tests depend on the real clock: lower bounds are strict, upper ones
 * generous.
 */
#include "gui/progressbar.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <cmath>

class tst_ProgressBar : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void timing_data();
    void timing();
    void textOnlyKeepsDuration();
    void runEndsOnceAtFull();
    void zeroDurationEndsAtFirstTick();
    void restartDuringRun();
    void stoppedTimerEmitsNothing();
    void hiddenBarStillFinishes();
    void reportedProgressLeads();
};

void tst_ProgressBar::construction()
{
    ProgressBar bar(nullptr);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.durationMs, 10000);
    QCOMPARE(bar.minimumInterval, 50);
    QVERIFY(!bar.timer->isActive());
    QCOMPARE(bar.timer->parent(), &bar);
    QCOMPARE(bar.styleSheet(),
             QStringLiteral("\nQProgressBar {\n    border: 2px solid grey;\n"
                            "    border-radius: 5px;\n    text-align: center;\n}\n\n"
                            "QProgressBar::chunk {\n"
                            "    background-color: rgba(160,240,140,100%);\n"
                            "    width: 5px;\n}\n"));
    // A tick without a run behind it must not end anything.
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.increase();
    QCOMPARE(finished.count(), 0);
}

void tst_ProgressBar::timing_data()
{
    QTest::addColumn<double>("previous");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("durationMs");
    // The timer interval is a hundredth of the duration but at least 50 ms: 90000 / 100 = 900,
    // while 500 / 100 = 5 is raised to 50.
    QTest::addColumn<int>("interval");

    // previous < 0: a fresh bar.
    QTest::newRow("90 s") << -1.0 << 90.0 << 90000 << 900;
    QTest::newRow("0.5 s raised to the minimum") << -1.0 << 0.5 << 500 << 50;
    QTest::newRow("10 s") << -1.0 << 10.0 << 10000 << 100;
    QTest::newRow("0 gives 1 ms") << -1.0 << 0.0 << 1 << 50;
    // 0.0004 s is 0.4 ms, which truncates to 0 and is then raised to 1, the shortest duration.
    QTest::newRow("0.0004 truncates to 1 ms") << -1.0 << 0.0004 << 1 << 50;
    QTest::newRow("-1 keeps the initial 10 s") << -1.0 << -1.0 << 10000 << 100;
    QTest::newRow("-1 keeps 90 s") << 90.0 << -1.0 << 90000 << 900;
    // NaN compares false with every number, so a plain test for a negative duration would let it
    // through. It has to count as no duration given.
    QTest::newRow("NaN keeps 90 s") << 90.0 << double(NAN) << 90000 << 900;
    // 1e12 s is 1e15 ms, far beyond an int. The duration stops at 2147483647 and the interval
    // follows from it as 21474836.
    QTest::newRow("huge is clamped")
        << -1.0 << 1e12 << std::numeric_limits<int>::max() << std::numeric_limits<int>::max() / 100;
}

void tst_ProgressBar::timing()
{
    QFETCH(double, previous);
    QFETCH(double, duration);
    QFETCH(int, durationMs);
    QFETCH(int, interval);

    ProgressBar bar(nullptr);
    // The earlier run only leaves its duration behind, for the rows that expect it to be kept.
    if (previous >= 0)
        bar.startAutoProgress(QStringLiteral("before"), previous);
    // A value other than 0 makes the check for 0 below prove that the start resets the bar.
    bar.setValue(40);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), duration);
    QCOMPARE(bar.durationMs, durationMs);
    QCOMPARE(bar.timer->interval(), interval);
    QCOMPARE(bar.span, 100);
    QVERIFY(bar.timer->isActive());
    QVERIFY(!bar.timer->isSingleShot());
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QCOMPARE(bar.value(), 0);
    // QProgressBar gives an empty text while its value is below the minimum, as after reset(), so
    // this also shows that the label is there from the start.
    QCOMPARE(bar.text(), QStringLiteral("Upgrading firmware"));
    bar.timer->stop();
}

void tst_ProgressBar::textOnlyKeepsDuration()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress(QStringLiteral("a"), 90);
    bar.startAutoProgress(QStringLiteral("b"));
    QCOMPARE(bar.durationMs, 90000);
    QCOMPARE(bar.format(), QStringLiteral("b"));
    bar.setValue(50);
    // With neither argument the label stays as well as the duration; only the value starts over.
    bar.startAutoProgress();
    QCOMPARE(bar.durationMs, 90000);
    QCOMPARE(bar.format(), QStringLiteral("b"));
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.timer->interval(), 900);
    bar.timer->stop();
}

void tst_ProgressBar::runEndsOnceAtFull()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QElapsedTimer clock;
    clock.start();
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 1.0);

    // The value climbs in steps while the run lasts.
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0 && bar.value() < 100, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    // The clock starts before the run, so a run of 1.0 s that ended early would show here.
    QVERIFY2(clock.elapsed() > 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer->isActive());

    // A 1 s run ticks every 50 ms, so 300 ms leaves room for about six more ticks, none of which
    // may signal again.
    QTest::qWait(300);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
}

void tst_ProgressBar::zeroDurationEndsAtFirstTick()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("x"), 0);
    // Even the shortest run starts empty and ends on a tick, not inside startAutoProgress(), so a
    // caller sees the signal only once back in the event loop.
    QCOMPARE(bar.value(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 2000);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer->isActive());
}

void tst_ProgressBar::restartDuringRun()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("first"), 3);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0, 2000);
    QCOMPARE(finished.count(), 0);

    // Timed from the restart, so that time already spent in the first run cannot count towards the
    // second.
    QElapsedTimer clock;
    clock.start();
    bar.startAutoProgress(QStringLiteral("second"), 0.4);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("second"));

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3000);
    // Only the second run ends, a full duration after its own start.
    QVERIFY2(clock.elapsed() > 400, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(300);
    QCOMPARE(finished.count(), 1);
}

void tst_ProgressBar::stoppedTimerEmitsNothing()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("x"), 0.2);
    bar.timer->stop();
    // Reaching the maximum by setValue() is not the end of a run; the signal comes from a tick,
    // and the stopped timer gives none in twice the run's duration.
    bar.setValue(bar.maximum());
    QTest::qWait(400);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(bar.value(), 100);
}

void tst_ProgressBar::hiddenBarStillFinishes()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("x"), 0.1);
    bar.hide();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 2000);
    // The end of the run must not show the bar again.
    QVERIFY(bar.isHidden());
}

// The tool's reports move the bar ahead of its timed floor; it never goes back within a run,
// and a stopped bar ignores them.
void tst_ProgressBar::reportedProgressLeads()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 90.0);
    bar.setReported(40);
    QCOMPARE(bar.value(), 40);
    // A report below the current value is ignored.
    bar.setReported(30);
    QCOMPARE(bar.value(), 40);
    // So soon after the start of a 90 s run the timed value is still near 0, and a tick must not
    // pull the bar back to it.
    bar.increase();
    QCOMPARE(bar.value(), 40);
    bar.setReported(100);
    QCOMPARE(bar.value(), 100);
    QCOMPARE(bar.accessibleName(), QStringLiteral("Upgrading firmware"));

    // A new run starts from empty.
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 90.0);
    QCOMPARE(bar.value(), 0);
    bar.timer->stop();
    // The timer's state decides whether a report counts, so a late one cannot move a bar whose run
    // was stopped.
    bar.setReported(70);
    QCOMPARE(bar.value(), 0);
}

// A widget needs a QApplication, which the guiless main does not create.
QTEST_MAIN(tst_ProgressBar)
#include "tst_progressbar.moc"
