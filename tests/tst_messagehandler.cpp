// Routing of the diagnostics into the log window: GUI-thread messages at once, worker-thread
// messages queued in order with copies of their context, none without the handler, none
// after the reset, and a worker's fatal message written before the process ends.

#include "log/heldlines.h"
#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "support/logrecorder.h"
#include "support/outputcapture.h"
#include "support/threadjoin.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Without the time that begins each line.
QString dialogText(const LogWindow &window)
{
    // Multiline mode lets ^ match after every newline, so the prefix goes from each line and not
    // just from the first: "12:34:56.789 Warning: x" becomes "Warning: x". Static, so the pattern
    // is built once for all calls.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "),
                                         QRegularExpression::MultilineOption);
    return window.dialog->textBrowser->toPlainText().remove(time);
}

// Runs body in a new thread and waits for its end.
void runInThread(const std::function<void()> &body)
{
    std::unique_ptr<QThread> thread(QThread::create(body));
    thread->start();
    // The thread object must outlive the run, so the wait comes before the unique_ptr deletes it.
    // It also lets a body refer to the caller's locals. workerContextIsCopied relies on this wait
    // delivering no queued message.
    join_thread(thread.get());
}

// Child modes of this program, for what ends or outlives the process.
int childMode(int argc, char **argv)
{
    // Copied before QApplication is built, because that constructor may take arguments out of
    // argv. main has already made sure that argv[2] exists.
    const QByteArray mode = argv[2];
    QApplication app(argc, argv);
    LogWindow window;
    log_window = &window;
    qInstallMessageHandler(message_handler);
    if (mode == "worker-fatal") {
        // The GUI thread never runs its event loop: the queued line must not be lost.
        runInThread([] {
            qInfo("queued before");
            // The %2 arrives through "%s", so it is plain text by the time the handler gets it.
            // The expected output keeps it unchanged, which fails if a later step takes the text
            // for a pattern with placeholders.
            qFatal("%s", "worker fatal %2");
        });
        // Reached only if qFatal returned. The process would then end normally, and childProcess,
        // which expects a crash, would fail.
        return 0;
    }
    if (mode == "after-event-loop") {
        // Logged by a worker after the event loop has ended, as during teardown.
        runInThread([] { qWarning("late worker line"); });
        return 0;
    }
    // An unknown mode ends normally with a code other than 0, so a misspelt row in
    // childProcess_data fails in either branch of the exit checks.
    return 2;
}

} // namespace

// Qt Test calls init before and cleanup after each test function and each data row, so every case
// starts with an empty window of its own. The handler is not part of that: each test that installs
// one also ends its use.
class TestMessageHandler : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void guiThreadMessageAppearsAtOnce();
    void nothingWithoutHandler();
    void nullLogWindowDropsMessages();
    void resetRestoresDefaultOutput();
    void workerThreadMessagesInOrder();
    void workerContextIsCopied();
    void heldLinesComeOutInTheirPlace();
    void childProcess_data();
    void childProcess();
    void collectsWithoutLogWindowOutput();
    void logFileKeepsTheLatestRuns();

private:
    // Owns the window under test. The global log_window only refers to it and must turn null when
    // it is destroyed, which cleanup checks.
    std::unique_ptr<LogWindow> m_window;
};

void TestMessageHandler::init()
{
    m_window = std::make_unique<LogWindow>();
    log_window = m_window.get();
}

void TestMessageHandler::cleanup()
{
    m_window.reset();
    QVERIFY(log_window.isNull());
}

void TestMessageHandler::guiThreadMessageAppearsAtOnce()
{
    ScopedMessageHandler handler(message_handler);
    OutputCapture capture;
    qInfo("Starting sm_A");
    qWarning() << "no device" << 3;
    // The nulls and the 0 are what the logging macros pass when the build records no source
    // location. With QT_MESSAGELOGCONTEXT defined, file, line and function would appear here and
    // the comparison would fail.
    QCOMPARE(capture.finish(),
             QByteArray("Info: Starting sm_A ((null):0, (null))\n"
                        "Warning: no device 3 ((null):0, (null))\n"));
    // No event is processed before this, so the text got here within the logging calls themselves.
    // The window shows an info message without its level, while the error stream writes "Info: ".
    QCOMPARE(dialogText(*m_window), QStringLiteral("Starting sm_A\nWarning: no device 3"));
}

// Start-up gets the device side ready on other threads while it logs its first lines; theirs
// come out, in their order, where the holder lets them out.
void TestMessageHandler::heldLinesComeOutInTheirPlace()
{
    ScopedMessageHandler handler(message_handler);
    OutputCapture capture;
    // On the heap so that the test can choose when it is destroyed, separately from the release.
    auto held = std::make_unique<HeldLines>();
    runInThread([] {
        qInfo("device side 1");
        // A thread that the worker starts in turn is held as well.
        runInThread([] { qWarning("execution test"); });
        qDebug("device side 2");
    });
    qInfo("holder");
    // The holder's own line passes at once, and finish shows that none of the three worker lines
    // came out with it.
    QCOMPARE(capture.finish(), QByteArray("Info: holder ((null):0, (null))\n"));
    // A second capture has to begin before the release, or the lines it lets out would go
    // uncaptured.
    OutputCapture released;
    held->release();
    runInThread([] { qInfo("after the release"); });
    // After the release a worker's line takes the usual queue again, so the event loop has to run
    // once for it.
    QCoreApplication::processEvents();
    // Destroyed before the output is compared: lines already released must not come out a second
    // time here.
    held.reset();
    QCOMPARE(released.finish(),
             QByteArray("Info: device side 1 ((null):0, (null))\n"
                        "Warning: execution test ((null):0, (null))\n"
                        "Debug: device side 2 ((null):0, (null))\n"
                        "Info: after the release ((null):0, (null))\n"));
    QCOMPARE(dialogText(*m_window),
             QStringLiteral("holder\ndevice side 1\nWarning: execution test\nDebug: device side 2\n"
                            "after the release"));
}

void TestMessageHandler::nothingWithoutHandler()
{
    // Qt Test fails the function if an announced message does not arrive, so these two also prove
    // that both lines took the ordinary route.
    QTest::ignoreMessage(QtInfoMsg, "gui line");
    QTest::ignoreMessage(QtInfoMsg, "worker line");
    qInfo("gui line");
    runInThread([] { qInfo("worker line"); });
    // Gives a line queued by the worker its chance to arrive. Without this, the empty window would
    // prove nothing about the worker.
    QCoreApplication::processEvents();
    QCOMPARE(dialogText(*m_window), QString());
}

void TestMessageHandler::nullLogWindowDropsMessages()
{
    // Undoes what init set but leaves the window alive, so that its text can still be checked to
    // be empty.
    log_window = nullptr;
    ScopedMessageHandler handler(message_handler);
    OutputCapture capture;
    qInfo("dropped");
    qWarning("dropped too");
    runInThread([] { qInfo("dropped in a worker"); });
    QCoreApplication::processEvents();
    QCOMPARE(capture.finish(), QByteArray());
    QCOMPARE(dialogText(*m_window), QString());
}

void TestMessageHandler::resetRestoresDefaultOutput()
{
    ScopedMessageHandler handler(message_handler);
    OutputCapture capture;
    qInfo("before reset");
    reset_message_handler();
    qInfo("after reset");
    // The capture ends before the first check, since a failing check leaves the function at once.
    const QByteArray written = capture.finish();
    QCOMPARE(dialogText(*m_window), QStringLiteral("before reset"));
    QVERIFY2(written.startsWith("Info: before reset ((null):0, (null))\n"), written.constData());
    // The toolkit's own format, not the log window's.
    QVERIFY2(written.contains("Msg-handler reset\n"), written.constData());
    QVERIFY2(!written.contains("Info: Msg-handler reset"), written.constData());
    // The log window's format puts the context after the text, as in "after reset ((null):0,
    // (null))". A newline directly after the text therefore rules that format out.
    QVERIFY2(written.contains("after reset\n"), written.constData());
    QVERIFY2(!written.contains("Info: after reset"), written.constData());
}

void TestMessageHandler::workerThreadMessagesInOrder()
{
    ScopedMessageHandler handler(message_handler);
    OutputCapture capture;
    // Both semaphores start at 0 and fix the order of the two threads: worker 1 and 2, then gui 1,
    // then the rest. The worker uses them by reference, so they are declared before it and outlive
    // the thread object.
    QSemaphore workerLogged;
    QSemaphore guiLogged;
    const int burst = 300;

    std::unique_ptr<QThread> worker(QThread::create([&] {
        qInfo("worker 1");
        qWarning("worker 2");
        workerLogged.release();
        guiLogged.acquire();
        qDebug("worker 3");
        qCritical("worker 4");
        for (int i = 0; i < burst; ++i)
            qInfo("burst %d", i);
    }));
    worker->start();
    workerLogged.acquire();
    // Logged after worker 1 and 2: the queued lines must come first.
    qInfo("gui 1");
    // The GUI thread has only blocked on the semaphore so far and run no event loop. The worker's
    // two lines can be here only because logging gui 1 delivered the queue first.
    QCOMPARE(dialogText(*m_window), QStringLiteral("worker 1\nWarning: worker 2\ngui 1"));
    guiLogged.release();
    QVERIFY(join_thread(worker.get(), 30000));

    // The levels differ between the two outputs: the window writes "CRITICAL: ", the error stream
    // "Critical: ".
    QStringList shown { QStringLiteral("worker 1"), QStringLiteral("Warning: worker 2"),
                        QStringLiteral("gui 1"), QStringLiteral("Debug: worker 3"),
                        QStringLiteral("CRITICAL: worker 4") };
    QByteArray written("Info: worker 1 ((null):0, (null))\n"
                       "Warning: worker 2 ((null):0, (null))\n"
                       "Info: gui 1 ((null):0, (null))\n"
                       "Debug: worker 3 ((null):0, (null))\n"
                       "Critical: worker 4 ((null):0, (null))\n");
    // Adds burst 0 to burst 299 to both expectations, which makes 305 lines with the five above.
    for (int i = 0; i < burst; ++i) {
        shown << QStringLiteral("burst %1").arg(i);
        written += "Info: burst " + QByteArray::number(i) + " ((null):0, (null))\n";
    }
    // The rest arrives through the GUI thread's event loop.
    QTRY_COMPARE(dialogText(*m_window), shown.join(QLatin1Char('\n')));
    // Read only after the window has shown the last line. An earlier finish could miss lines that
    // were still queued.
    QCOMPARE(capture.finish(), written);
}

void TestMessageHandler::workerContextIsCopied()
{
    struct Seen {
        QByteArray file;
        int line;
        QByteArray function;
        QByteArray category;
        QString text;
    };
    std::vector<Seen> seen;
    connect(m_window.get(), &LogWindow::sendMessage, this,
            [&seen](QtMsgType, const QMessageLogContext &context, const QString &msg) {
                // The context's pointers need be valid only during this call, so the strings are
                // copied here and not kept as pointers.
                seen.push_back({ QByteArray(context.file), context.line,
                                 QByteArray(context.function), QByteArray(context.category), msg });
            });

    OutputCapture capture;
    runInThread([] {
        // The logging thread's own buffers, overwritten once the handler has returned.
        QByteArray file("sm_a.cpp");
        QByteArray function("void SM_A::run()");
        QByteArray category("device");
        // QMessageLogContext stores the bare pointers and copies nothing, so it refers directly to
        // the three buffers above.
        const QMessageLogContext context(file.constData(), 42, function.constData(),
                                         category.constData());
        message_handler(QtWarningMsg, context, QStringLiteral("copied"));
        // fill writes in place, turning "sm_a.cpp" into "XXXXXXXX" at the address the handler was
        // given. A queue that kept the pointer would deliver that, or freed memory once the lambda
        // has ended.
        file.fill('X');
        function.fill('X');
        category.fill('X');
    });
    // The handler was called from a worker, so the message must still be waiting and the slot not
    // yet called.
    QVERIFY(seen.empty());
    // Teardown's way to hand over what is queued while the event loop no longer runs.
    m_window->deliverPending();

    QCOMPARE(capture.finish(), QByteArray("Warning: copied (sm_a.cpp:42, void SM_A::run())\n"));
    QCOMPARE(dialogText(*m_window), QStringLiteral("Warning: copied"));
    // Must come before the element checks: on a mismatch QCOMPARE leaves the function, so seen[0]
    // is not read from an empty vector.
    QCOMPARE(seen.size(), std::size_t(1));
    QCOMPARE(seen[0].file, QByteArray("sm_a.cpp"));
    QCOMPARE(seen[0].line, 42);
    QCOMPARE(seen[0].function, QByteArray("void SM_A::run()"));
    QCOMPARE(seen[0].category, QByteArray("device"));
    QCOMPARE(seen[0].text, QStringLiteral("copied"));
}

void TestMessageHandler::childProcess_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("crashes");
    QTest::addColumn<QByteArray>("written");

    // The two lines are compared as one block, so the queued line must directly precede the fatal
    // one.
    QTest::newRow("fatal in a worker writes the queued lines, then ends the process")
        << "worker-fatal" << true
        << QByteArray("Info: queued before ((null):0, (null))\n"
                      "Fatal: worker fatal %2 ((null):0, (null))\n");
    QTest::newRow("worker line after the event loop still reaches the error stream")
        << "after-event-loop" << false
        << QByteArray("Warning: late worker line ((null):0, (null))\n");
}

void TestMessageHandler::childProcess()
{
    QFETCH(QString, mode);
    QFETCH(bool, crashes);
    QFETCH(QByteArray, written);

    QTemporaryDir dir;
    QProcess child;
    // A crashing child may leave a core file in its working directory. There it is removed
    // together with dir.
    child.setWorkingDirectory(dir.path());
    // Starts this same executable again. main sees --child and runs childMode instead of the
    // tests.
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), mode });
    QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
    const QByteArray err = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), crashes ? QProcess::CrashExit : QProcess::NormalExit);
    // The exit code has a meaning only after a normal end, so it is left alone for the crashing
    // row.
    if (!crashes)
        QCOMPARE(child.exitCode(), 0);
    // Contains instead of equality, because the child's libraries may write lines of their own to
    // the error stream.
    QVERIFY2(err.contains(written), err.constData());
}

// Without the log window's own output the toolkit's default output stays, and Ctrl+L still
// finds every message in the log window.
void TestMessageHandler::collectsWithoutLogWindowOutput()
{
    OutputCapture capture;
    install_message_handler(false);
    qInfo("collected");
    runInThread([] { qWarning("collected in a worker"); });
    QCoreApplication::processEvents();
    // No scoped handler is used here, so the test has to uninstall by hand. Null brings back Qt's
    // built-in handler.
    qInstallMessageHandler(nullptr);
    const QByteArray written = capture.finish();
    QCOMPARE(dialogText(*m_window), QStringLiteral("collected\nWarning: collected in a worker"));
    QVERIFY2(written.contains("collected\n"), written.constData());
    QVERIFY2(!written.contains("Info: collected ((null)"), written.constData());
    QVERIFY2(!written.contains("Warning: collected in a worker ((null)"), written.constData());
}

// Each run writes a file of its own, every line with its time, zone offset and level, from every
// thread;
// the files of the latest 20 runs are kept.
void TestMessageHandler::logFileKeepsTheLatestRuns()
{
    QTemporaryDir dir;
    // Makes 22 empty files, dated 20000110 to 20000131. With the new run's file there are 23, so
    // keeping 20 removes the three oldest: 10, 11 and 12.
    for (int run = 10; run < 32; ++run) {
        QFile old(
            dir.filePath(QStringLiteral("velkora-upgrade-200001%1-000000-000-1.log").arg(run)));
        QVERIFY(old.open(QIODevice::WriteOnly));
    }
    QVERIFY(LogFile::open(dir.path(), 20));
    // Taken while the log file is open, since the name is needed after the close.
    const QString path = LogFile::path();
    {
        ScopedMessageHandler handler(message_handler);
        OutputCapture capture;
        qInfo("from the window");
        runInThread([] { qWarning("from the worker"); });
        // The worker's line has to be delivered inside this block, while both the handler and the
        // log file are still in place.
        QCoreApplication::processEvents();
    }
    LogFile::close();

    const QStringList runs = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(runs.size(), 20);
    // 12 and 13 are the two sides of the limit: 19 old files from 13 to 31 plus the new one make
    // 20.
    QVERIFY(!runs.contains(QStringLiteral("velkora-upgrade-20000112-000000-000-1.log")));
    QVERIFY(runs.contains(QStringLiteral("velkora-upgrade-20000113-000000-000-1.log")));
    QVERIFY(runs.contains(QFileInfo(path).fileName()));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The newline that ends the last line would otherwise yield an empty third part and break the
    // count of two.
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // Matches for example "2000-01-13T10:20:30.456+01:00 Info: from the window". The offset has to
    // be numeric, so a "Z" for UTC would not pass.
    const QRegularExpression timed(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d "
                       "(Info|Warning): from the "));
    for (const QString &line : lines)
        QVERIFY2(timed.match(line).hasMatch(), qPrintable(line));
}

int main(int argc, char **argv)
{
    // Decided before any QApplication exists, because childMode creates its own and a process may
    // have only one. It also keeps Qt Test from parsing --child as one of its options.
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return childMode(argc, argv);
    QApplication app(argc, argv);
    TestMessageHandler test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messagehandler.moc"
