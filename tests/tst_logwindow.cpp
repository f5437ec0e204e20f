// The log window and its dialog: per-level texts, error-stream lines, buttons, saving,
// placement beside the main window and on its screen, following the newest line, keys and
// closing, and the abort on a fatal message.

#include "log/logfile.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "support/files.h"
#include "support/outputcapture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace {

// The dialog's text without the time that begins each line.
QString untimed(const QString &text)
{
    // MultilineOption lets ^ match after each newline, so remove() strips the time from every line
    // that has one and not just from the first. A line without a time, such as the second line of
    // a two-line message, comes through unchanged.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "),
                                         QRegularExpression::MultilineOption);
    return QString(text).remove(time);
}

// Answers the modal dialogs that a blocking call opens, one step per dialog, from a timer.
// A modal dialog for which no step is left is rejected, so a test cannot hang on it.
class ModalDriver : public QObject {
public:
    using Step = std::function<void(QWidget *)>;

    // The first poll is queued here but runs once an event loop does. The driver must therefore
    // exist before the call that blocks, and the loop of the modal dialog itself then delivers the
    // poll.
    explicit ModalDriver(QList<Step> steps) : m_steps(std::move(steps)) { schedule(); }

    // Counts the polls that found a visible modal dialog with no step left. Tests compare it with
    // 0 after the blocking call to show that no extra dialog appeared.
    int unexpected = 0;

private:
    // One single-shot timer per poll: a repeating timer does not fire again while a step
    // blocks inside its handler, but the next dialog then opens in that nested loop.
    void schedule()
    {
        // With this as the context object, a pending poll is dropped when the driver is destroyed,
        // so the lambda cannot run on a dead driver.
        QTimer::singleShot(10, this, [this] { poll(); });
    }

    void poll()
    {
        // Queued before the step runs, not after it. A step may block in a nested event loop, and
        // this next poll is what answers the dialog opened there.
        schedule();
        // With no visible modal dialog yet, the poll ends without taking a step, so steps wait for
        // their dialogs however long these take to open.
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (m_steps.isEmpty()) {
            ++unexpected;
            // Rejecting ends a dialog's exec() with the Rejected result, so the blocked caller
            // sees a cancel. A modal widget that is no QDialog can just be closed.
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
            return;
        }
        // Taken before running: a step may open the next dialog and block inside it.
        const Step step = m_steps.takeFirst();
        step(modal);
    }

    // Consumed from the front, so the list must be in the order in which the dialogs open.
    QList<Step> m_steps;
};

// What the step saw of the file dialog, copied while it was open so that the test can check it
// after the blocking call has returned. isFileDialog stays false if the step met another kind of
// window or was not run.
struct FileDialogSeen {
    bool isFileDialog = false;
    QString title;
    QWidget *parent = nullptr;
    QStringList selected;
    QStringList filters;
    bool saveMode = false;
};

// Records the save dialog and answers it with fileName, or cancels it when fileName is empty.
ModalDriver::Step answerFileDialog(FileDialogSeen *seen, const QString &fileName)
{
    // The step keeps the pointer seen but its own copy of fileName, so the FileDialogSeen must
    // live until the step has run.
    return [seen, fileName](QWidget *modal) {
        auto *fileDialog = qobject_cast<QFileDialog *>(modal);
        // The step is used up here although the wrong window came. The test notices because
        // isFileDialog is still false.
        if (!fileDialog) {
            modal->close();
            return;
        }
        seen->isFileDialog = true;
        seen->title = fileDialog->windowTitle();
        seen->parent = fileDialog->parentWidget();
        // Read before the name is typed below, so this is the selection the dialog opened with.
        seen->selected = fileDialog->selectedFiles();
        seen->filters = fileDialog->nameFilters();
        seen->saveMode = fileDialog->acceptMode() == QFileDialog::AcceptSave;
        if (fileName.isEmpty()) {
            fileDialog->reject();
            return;
        }
        // The line edit is found by its object name inside Qt's own widget-based file dialog, so
        // this step depends on that dialog being used and not a native one.
        fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(fileName);
        // accept() is public in QDialog and virtual, so the call through the base still runs
        // QFileDialog's version with its question about overwriting. That question opens inside
        // this call, which blocks until the driver's next step answers it.
        static_cast<QDialog *>(fileDialog)->accept(); // QFileDialog::accept is protected
    };
}

// Filled in while the box is open, like FileDialogSeen, and it must also outlive the step that
// writes to it.
struct MessageBoxSeen {
    bool isMessageBox = false;
    QString title;
    QString text;
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Records a message box and presses its button `press`.
ModalDriver::Step answerMessageBox(MessageBoxSeen *seen, QMessageBox::StandardButton press)
{
    return [seen, press](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            return;
        }
        // A null seen is allowed for a box that needs an answer but no checks, as with the
        // overwrite question in save().
        if (seen) {
            seen->isMessageBox = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->parent = box->parentWidget();
            seen->icon = box->icon();
            seen->buttons = box->standardButtons();
        }
        // The box must have the button press, because button() returns null for a standard button
        // it lacks.
        box->button(press)->click();
    };
}

// The child mode of this program: a fatal message logged in the GUI thread. A SIGABRT
// handler prints the dialog's text, to show it was appended before the process ended.
LogWindow *childWindow = nullptr;

// Runs inside abort(). When a SIGABRT handler returns, abort() still ends the process with that
// signal, so the parent gets the text and a crash exit as well.
void printDialogOnAbort(int)
{
    // The handler takes just an int, so the window has to come through the file-level pointer
    // childWindow.
    const QByteArray text = childWindow->dialog->textBrowser->toPlainText().toUtf8();
    // write() goes straight to the descriptor. Text left in a stdio buffer could be lost, since
    // the process ends right after this without a normal exit.
    if (::write(STDOUT_FILENO, text.constData(), std::size_t(text.size())) < 0)
        return;
}

// Lays the text out to its end, as painting it later would, and reports whether the view
// then sits at its bottom with the last line inside the viewport.
bool showsLastLine(QTextBrowser *view)
{
    QTextCursor end(view->document());
    end.movePosition(QTextCursor::End);
    // cursorRect() forces the layout up to the end of the text and gives viewport coordinates,
    // which is why it can be compared with the viewport's rect.
    const QRect last = view->cursorRect(end);
    const QScrollBar *bar = view->verticalScrollBar();
    // The bar is read after the layout above, because laying out more text can raise its maximum.
    // Reading it earlier could report the bottom of a text that was only partly laid out.
    return bar->value() == bar->maximum() && view->viewport()->rect().contains(last);
}

// Reaching the return means that the fatal message did not end the process. The parent then sees a
// normal exit and an additional line on stdout, and both fail its checks.
int fatalChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    LogWindow window;
    childWindow = &window;
    // The pointer and the handler must both be in place before the fatal message below, which
    // raises the signal.
    std::signal(SIGABRT, &printDialogOnAbort);
    window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("before"));
    window.outputMessage(QtFatalMsg, QMessageLogContext(), QStringLiteral("fatal %2 text"));
    std::puts("still running");
    return 0;
}

} // namespace

// QTest finds the private slots through the meta-object, which is why the class needs Q_OBJECT and
// the moc include at the end. A slot named like another with _data added runs first, and the other
// then runs once for each of its rows.
class TestLogWindow : public QObject {
    Q_OBJECT

private slots:
    void formatting_data();
    void formatting();
    void unknownLevelWritesNothing();
    void nothingEmptiesTheLog();
    void enterPressesNothing();
    void pathIsReadWhole();
    void viewKeepsTheLastLines();
    void hideButtonHides();
    void save_data();
    void save();
    void saveUnwritable_data();
    void saveUnwritable();
    void toggleVisibilityPlacesBesideMainWindow();
    void dialogGeometry_data();
    void dialogGeometry();
    void toggleVisibilityKeepsDialogOnScreen();
    void followsTheNewestLine_data();
    void followsTheNewestLine();
    void keysAndCloseOnlyHide();
    void fatalAbortsAfterShowingAndWriting();
};

// The column shown is the dialog's line without its time, and written is the whole stderr output.
// The two differ: stderr carries the context in brackets and no time, while the dialog has the
// time and leaves the context out.
void TestLogWindow::formatting_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("written");

    // A default-constructed QByteArray is null and not merely empty. formatting() turns it into a
    // null pointer in the context, which is what puts "(null)" into the expected output.
    const QByteArray none;
    QTest::newRow("info has no prefix in the dialog")
        << int(QtInfoMsg) << "Starting sm_A" << none << 0 << none << "Starting sm_A"
        << QByteArray("Info: Starting sm_A ((null):0, (null))\n");
    QTest::newRow("debug") << int(QtDebugMsg) << "polling" << none << 0 << none << "Debug: polling"
                           << QByteArray("Debug: polling ((null):0, (null))\n");
    QTest::newRow("warning") << int(QtWarningMsg) << "no device" << none << 0 << none
                             << "Warning: no device"
                             << QByteArray("Warning: no device ((null):0, (null))\n");
    QTest::newRow("critical is upper case only in the dialog")
        << int(QtCriticalMsg) << "write failed" << none << 0 << none << "CRITICAL: write failed"
        << QByteArray("Critical: write failed ((null):0, (null))\n");
    // Chained QString::arg() calls with the message inserted first would replace the %1 and %2
    // that came with it. The row demands that both outputs keep them.
    QTest::newRow("percent placeholders in the text are kept")
        << int(QtWarningMsg) << "100% done, %1 and %2 stay" << none << 0 << none
        << "Warning: 100% done, %1 and %2 stay"
        << QByteArray("Warning: 100% done, %1 and %2 stay ((null):0, (null))\n");
    QTest::newRow("context with file, line and function")
        << int(QtInfoMsg) << "located" << QByteArray("sm_a.cpp") << 42
        << QByteArray("void SM_A::run()") << "located"
        << QByteArray("Info: located (sm_a.cpp:42, void SM_A::run())\n");
    QTest::newRow("file without function")
        << int(QtDebugMsg) << "half" << QByteArray("x.cpp") << 7 << none << "Debug: half"
        << QByteArray("Debug: half (x.cpp:7, (null))\n");
    // Shown as their own characters, never as rich text.
    QTest::newRow("tags shown as typed")
        << int(QtInfoMsg) << "<b>x</b>" << none << 0 << none << "<b>x</b>"
        << QByteArray("Info: <b>x</b> ((null):0, (null))\n");
    QTest::newRow("tag after the prefix")
        << int(QtWarningMsg) << "<i>flash</i> &amp; <br>otp" << none << 0 << none
        << "Warning: <i>flash</i> &amp; <br>otp"
        << QByteArray("Warning: <i>flash</i> &amp; <br>otp ((null):0, (null))\n");
    // Read as HTML, the entities would turn into a <b> tag or its characters, and the double
    // blanks would shrink to single ones. The text must survive exactly as logged.
    QTest::newRow("escaped tag and runs of blanks")
        << int(QtCriticalMsg) << "&lt;b&gt;  two  blanks" << none << 0 << none
        << "CRITICAL: &lt;b&gt;  two  blanks"
        << QByteArray("Critical: &lt;b&gt;  two  blanks ((null):0, (null))\n");
}

void TestLogWindow::formatting()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    QFETCH(QString, shown);
    QFETCH(QByteArray, written);

    LogWindow window;
    // QMessageLogContext stores bare pointers, so file and function have to stay alive until
    // outputMessage() has returned. As locals of this test they do.
    const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line,
                                     function.isNull() ? nullptr : function.constData(), "default");
    // The first message gets a capture of its own, finished before the second starts, so that its
    // stderr line is not part of what is compared with written.
    OutputCapture earlier;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("earlier"));
    earlier.finish();
    OutputCapture capture;
    window.outputMessage(QtMsgType(type), context, message);
    QCOMPARE(capture.finish(), written);
    // Appended as a new paragraph; the dialog collects while hidden.
    const QString plain = window.dialog->textBrowser->toPlainText();
    // The earlier message shows that the new one is added below existing text on a line of its
    // own, neither replacing it nor joined to it.
    QCOMPARE(untimed(plain), QStringLiteral("earlier\n") + shown);
    // Every line begins with the time it was logged.
    for (const QString &line : plain.split(QLatin1Char('\n')))
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "))
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
    QVERIFY(!window.dialog->isVisible());
}

// The value 7 lies outside the QtMsgType enumerators, which run from 0 to 4. The dialog's own
// outputMessage() is called directly, and neither stderr nor the view may receive anything.
void TestLogWindow::unknownLevelWritesNothing()
{
    LogWindow window;
    OutputCapture capture;
    window.dialog->outputMessage(QtMsgType(7), QMessageLogContext(), QStringLiteral("odd"));
    QCOMPARE(capture.finish(), QByteArray());
    QCOMPARE(window.dialog->textBrowser->toPlainText(), QString());
}

// Support reads the log whole: no button empties it, and Enter presses none.
void TestLogWindow::nothingEmptiesTheLog()
{
    LogWindow window;
    QStringList buttons;
    for (const QPushButton *button : window.dialog->findChildren<QPushButton *>())
        buttons << button->text();
    // Sorted so that the comparison does not depend on the order in which the children were
    // created. Since the whole list is compared, a new button in the dialog fails this test until
    // it is listed here.
    buttons.sort();
    QCOMPARE(buttons, (QStringList { "hide log", "open log folder", "save output" }));
}

// A window that runs for days does not grow with its log: the view keeps the newest lines.
void TestLogWindow::viewKeepsTheLastLines()
{
    LogWindow window;
    OutputCapture capture;
    // Must be even. Messages go in as pairs i and i + 1, so the last line logged is number lines -
    // 1 just for an even total. The surplus of 100 lines is what the view has to drop.
    const int lines = LogWindowDialog::maxLines + 100;
    for (int i = 0; i < lines; i += 2)
        window.outputMessage(QtInfoMsg, QMessageLogContext(),
                             QStringLiteral("line %1\nline %2").arg(i).arg(i + 1));
    capture.finish();
    QTextDocument *document = window.dialog->textBrowser->document();
    QCOMPARE(document->blockCount(), LogWindowDialog::maxLines);
    QCOMPARE(document->lastBlock().text(), QStringLiteral("line %1").arg(lines - 1));
    QCOMPARE(untimed(document->firstBlock().text()), QStringLiteral("line 100"));
}

// No button of the log is pressed by Enter, so one key cannot wipe it.
void TestLogWindow::enterPressesNothing()
{
    LogWindow window;
    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog));
    OutputCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("kept"));
    for (QPushButton *button : window.dialog->findChildren<QPushButton *>()) {
        QVERIFY(!button->isDefault());
        // A QPushButton inside a QDialog is autoDefault unless that is switched off, and Enter
        // would then press it. A newly added button needs the same setting.
        QVERIFY(!button->autoDefault());
    }
    window.dialog->saveButton->setFocus();
    // The key is sent to the text view while the save button has the focus. A key that the view
    // leaves unhandled goes on to the dialog, and QDialog presses its default button if it has
    // one.
    QTest::keyClick(window.dialog->textBrowser, Qt::Key_Enter);
    QCOMPARE(untimed(window.dialog->textBrowser->toPlainText()), QStringLiteral("kept"));
    QVERIFY(window.dialog->isVisible());
}

// A long path is shown whole on a line of its own, the window as wide as it needs.
void TestLogWindow::pathIsReadWhole()
{
    QTemporaryDir dir;
    const QString deep
        = dir.filePath(QStringLiteral("a-rather-long-folder-name/") + QString(60, 'x'));
    QVERIFY(QDir().mkpath(deep));
    // The log file is opened before the window is made, so its path is already known when the
    // label gets its text.
    QVERIFY(LogFile::open(deep));
    LogWindow window;
    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog));
    QLabel *label = window.dialog->fileLabel;
    QVERIFY2(label->text().endsWith(QDir::toNativeSeparators(LogFile::path())),
             qPrintable(label->text()));
    // Measures the path alone. The label's text may begin with other words, as endsWith() above
    // allows, so this is the least width it needs.
    const int needed = label->fontMetrics().horizontalAdvance(LogFile::path());
    QVERIFY2(label->width() >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(label->width()).arg(needed)));
    // LogFile is reached through static calls, so an open file is state shared with the tests that
    // follow. It is closed here before the temporary directory goes away.
    LogFile::close();
}

void TestLogWindow::hideButtonHides()
{
    LogWindow window;
    // The geometry tests below rely on this starting size of 600 x 400.
    QCOMPARE(window.dialog->size(), QSize(600, 400));
    QCOMPARE(window.dialog->windowTitle(), QStringLiteral("velkora-upgrade log"));
    QVERIFY(!window.dialog->isModal());
    QCOMPARE(window.dialog->hideButton->text(), QStringLiteral("hide log"));
    QCOMPARE(window.dialog->saveButton->text(), QStringLiteral("save output"));
    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog));
    QTest::mouseClick(window.dialog->hideButton, Qt::LeftButton);
    QVERIFY(!window.dialog->isVisible());
}

// A null existing means that there is no file beforehand. The 4000 bytes are longer than the saved
// log, so a save that did not truncate the file would leave a tail of x behind and fail the
// comparison.
void TestLogWindow::save_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("cancel");

    QTest::newRow("new file") << QByteArray() << false;
    QTest::newRow("longer file replaced after confirmation") << QByteArray(4000, 'x') << false;
    QTest::newRow("cancelled writes nothing") << QByteArray("untouched") << true;
}

void TestLogWindow::save()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, cancel);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    if (!existing.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(existing);
    }

    LogWindow window;
    OutputCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("Starting sm_A"));
    window.outputMessage(QtWarningMsg, QMessageLogContext(), QStringLiteral("keep %2 here"));
    window.outputMessage(QtDebugMsg, QMessageLogContext(), QStringLiteral("<b>x</b> &amp;"));
    window.outputMessage(QtCriticalMsg, QMessageLogContext(), QStringLiteral("last"));
    capture.finish();
    window.dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.dialog));

    FileDialogSeen fileDialog;
    // An empty name makes the step cancel the dialog, and the path makes it accept.
    QList<ModalDriver::Step> steps { answerFileDialog(&fileDialog, cancel ? QString() : path) };
    // The question about overwriting comes up only when the file exists and the dialog is
    // accepted, so the second step is added for just that case. Left over in the other rows, it
    // would wait for a dialog that does not come.
    if (!existing.isNull() && !cancel)
        steps.append(answerMessageBox(nullptr, QMessageBox::Yes));
    ModalDriver driver(steps);
    // Blocks until the driver has answered the dialogs, so fileDialog is filled in by the time the
    // checks below run.
    QTest::mouseClick(window.dialog->saveButton, Qt::LeftButton);

    QVERIFY(fileDialog.isFileDialog);
    QCOMPARE(fileDialog.title, QStringLiteral("Save Log Output"));
    QCOMPARE(fileDialog.parent, window.dialog);
    QVERIFY(fileDialog.saveMode);
    QCOMPARE(fileDialog.selected,
             QStringList { QDir::homePath() + QStringLiteral("/logfile.txt") });
    QCOMPARE(
        fileDialog.filters,
        (QStringList { QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)") }));
    QCOMPARE(driver.unexpected, 0);

    const QString plain = window.dialog->textBrowser->toPlainText();
    QCOMPARE(untimed(plain),
             QStringLiteral("Starting sm_A\nWarning: keep %2 here\nDebug: <b>x</b> &amp;\n"
                            "CRITICAL: last"));
    // The saved file must equal the view's text with its times, encoded as UTF-8. After a cancel
    // the old content must still be there.
    QCOMPARE(read_file(path), cancel ? existing : plain.toUtf8());
}

// Three ways in which opening for writing fails: the parent directory does not exist, the parent
// is a regular file, or the parent refuses new entries.
void TestLogWindow::saveUnwritable_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<bool>("readOnlyDir");

    QTest::newRow("missing directory") << "missing/logfile.txt" << false;
    QTest::newRow("below a regular file") << "plain.txt/logfile.txt" << false;
    QTest::newRow("directory without write permission") << "locked/logfile.txt" << true;
}

void TestLogWindow::saveUnwritable()
{
    QFETCH(QString, relativePath);
    QFETCH(bool, readOnlyDir);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        // Opening for writing creates an empty plain.txt, and the end of the scope closes it. It
        // serves as the parent that is not a directory.
        QFile plainFile(dir.filePath(QStringLiteral("plain.txt")));
        QVERIFY(plainFile.open(QIODevice::WriteOnly));
    }
    if (readOnlyDir) {
        // Root can write despite the permission bits, so the save would succeed and the expected
        // error box would not appear.
        if (::geteuid() == 0)
            QSKIP("permissions do not stop root");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        // Read and execute without write: the directory can be entered but takes no new file. The
        // execute bit also lets QFile::exists() below look inside it.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("locked")),
                                      QFile::ReadOwner | QFile::ExeOwner));
    }
    const QString path = dir.filePath(relativePath);

    LogWindow window;
    OutputCapture capture;
    window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("kept"));
    capture.finish();

    FileDialogSeen fileDialog;
    MessageBoxSeen box;
    ModalDriver driver(
        { answerFileDialog(&fileDialog, path), answerMessageBox(&box, QMessageBox::Ok) });
    // click() works on a button that is not shown, and this test does not show the dialog. It
    // returns after the file dialog and the error box have both been answered.
    window.dialog->saveButton->click();

    QVERIFY(fileDialog.isFileDialog);
    QVERIFY(box.isMessageBox);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text,
             QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
                            "The log output could <b>not</b> be saved!</nobr>")
                 .arg(path));
    QCOMPARE(box.parent, window.dialog);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(driver.unexpected, 0);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(untimed(window.dialog->textBrowser->toPlainText()), QStringLiteral("kept"));

    if (readOnlyDir)
        QFile::setPermissions(dir.filePath(QStringLiteral("locked")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestLogWindow::toggleVisibilityPlacesBesideMainWindow()
{
    // Small enough for the dialog to fit beside it on the offscreen platform's 800 x 600 screen.
    QMainWindow mainWindow;
    // The dialog starts at 10 + 150 - 1 = 159 and is 600 wide, so its last column is 758, inside a
    // screen 800 wide.
    mainWindow.setGeometry(10, 20, 150, 100);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    LogWindow window;

    window.toggle_visibility(&mainWindow);
    QVERIFY(window.dialog->isVisible());
    QRect main = mainWindow.geometry();
    QCOMPARE(window.dialog->geometry(),
             QRect(main.left() + main.width() - 1, main.top(), 600, 400));
    // QRect::right() is left + width - 1, so the dialog shares the main window's last pixel column
    // instead of starting after it.
    QCOMPARE(window.dialog->geometry().left(), main.right());

    window.toggle_visibility(&mainWindow);
    QVERIFY(!window.dialog->isVisible());

    // Shown again it follows the main window and keeps the size the user gave it.
    window.dialog->resize(500, 300);
    const QRect before = mainWindow.geometry();
    mainWindow.move(40, 60);
    // A move can reach the window later through events, so the test waits for it. The new geometry
    // is read back, since move() places the frame while geometry() leaves the frame out.
    QTRY_VERIFY(mainWindow.geometry() != before);
    window.toggle_visibility(&mainWindow);
    QVERIFY(window.dialog->isVisible());
    main = mainWindow.geometry();
    QCOMPARE(window.dialog->geometry(),
             QRect(main.left() + main.width() - 1, main.top(), 500, 300));
}

// Each row gives the main window, the dialog's size, the usable screen area and the expected
// place. The wanted position is the main window's right column and its top, corrected where the
// dialog would leave the screen.
void TestLogWindow::dialogGeometry_data()
{
    QTest::addColumn<QRect>("mainWindow");
    QTest::addColumn<QSize>("dialogSize");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");

    const QRect wide(0, 0, 1920, 1040);
    const QRect small(0, 0, 1280, 760);
    // 100 + 665 - 1 = 764 on the left, and 764 + 600 = 1364 is within 1920, so nothing is
    // corrected.
    QTest::newRow("fits beside") << QRect(100, 80, 665, 517) << QSize(600, 400) << wide
                                 << QRect(764, 80, 600, 400);
    // 100 + 581 - 1 = 680, and 680 + 600 = 1280 is just the screen's width. One pixel more would
    // need a correction.
    QTest::newRow("fits exactly at the right edge")
        << QRect(100, 80, 581, 517) << QSize(600, 400) << small << QRect(680, 80, 600, 400);
    // From 764 the dialog would reach 1364, 84 past the edge, so it moves left to 680. The main
    // window's left side has no room for 600 pixels.
    QTest::newRow("past the right edge of a 1280 screen")
        << QRect(100, 80, 665, 517) << QSize(600, 400) << small << QRect(680, 80, 600, 400);
    // From 500 the dialog would reach 900, so its top rises to 760 - 400 = 360. The left stays at
    // 10 + 300 - 1 = 309.
    QTest::newRow("past the bottom edge")
        << QRect(10, 500, 300, 200) << QSize(600, 400) << small << QRect(309, 360, 600, 400);
    QTest::newRow("above a panel at the top")
        << QRect(10, 5, 300, 200) << QSize(600, 400) << QRect(0, 32, 1280, 728)
        << QRect(309, 32, 600, 400);
    // The main window ends beyond the screen's right edge at 3200. The left side has room, so the
    // dialog goes to 2800 - 600 + 1 = 2201 and again shares one column, here the main window's
    // first.
    QTest::newRow("no room on the right: on the left, the main window in view")
        << QRect(2800, 50, 665, 517) << QSize(600, 400) << QRect(1920, 0, 1280, 1024)
        << QRect(2201, 50, 600, 400);
    // The wanted left is -1500 + 150 - 1 = -1351, which is off the screen, so it is raised to the
    // screen's own left of -1280. Negative coordinates are normal for a screen left of the primary
    // one.
    QTest::newRow("second screen to the left, main window hanging off its left edge")
        << QRect(-1500, 50, 150, 200) << QSize(600, 400) << QRect(-1280, 0, 1280, 1024)
        << QRect(-1280, 50, 600, 400);
    QTest::newRow("larger than the screen is shrunk to it")
        << QRect(100, 80, 665, 517) << QSize(1400, 900) << small << QRect(0, 0, 1280, 760);
    // A null rectangle stands for an unknown screen and must switch the corrections off. Treated
    // as a real area, it would shrink the dialog to nothing.
    QTest::newRow("no screen known")
        << QRect(100, 80, 665, 517) << QSize(600, 400) << QRect() << QRect(764, 80, 600, 400);
}

void TestLogWindow::dialogGeometry()
{
    QFETCH(QRect, mainWindow);
    QFETCH(QSize, dialogSize);
    QFETCH(QRect, available);
    QFETCH(QRect, expected);

    QCOMPARE(LogWindow::dialogGeometry(mainWindow, dialogSize, available), expected);
}

void TestLogWindow::toggleVisibilityKeepsDialogOnScreen()
{
    QMainWindow mainWindow;
    mainWindow.setGeometry(300, 150, 300, 200);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    const QRect available = mainWindow.screen()->availableGeometry();
    const QRect main = mainWindow.geometry();
    // A precondition of the test: if the dialog fitted beside the main window, nothing would have
    // to move and the checks below would prove nothing. On a screen 800 wide it would start at 599
    // and run far past the edge.
    QVERIFY2(main.right() + 600 > available.right(), "the screen is too wide for this test");
    LogWindow window;

    window.toggle_visibility(&mainWindow);
    // The frame includes the title bar and borders, which must be on the screen too, so checking
    // geometry() alone would not be enough.
    const QRect frame = window.dialog->frameGeometry();
    QVERIFY2(available.contains(frame),
             qPrintable(QStringLiteral("dialog frame %1,%2 %3x%4 outside the screen")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())));
    // Moved left only as far as needed, at the main window's height and in its own size.
    QCOMPARE(frame.right(), available.right());
    QCOMPARE(window.dialog->geometry().top(), main.top());
    QCOMPARE(window.dialog->size(), QSize(600, 400));
}

// The first four columns switch on steps of the test, and follows says whether the view must end
// at the newest line. Following depends on where the view stood before the new lines came, not on
// how it got there.
void TestLogWindow::followsTheNewestLine_data()
{
    QTest::addColumn<bool>("filledWhileHidden");
    QTest::addColumn<bool>("scrollUp");
    QTest::addColumn<bool>("backToBottom");
    QTest::addColumn<bool>("narrower");
    QTest::addColumn<bool>("follows");

    QTest::newRow("at the bottom") << false << false << false << false << true;
    QTest::newRow("filled while hidden, then shown") << true << false << false << false << true;
    QTest::newRow("at the bottom, made narrower") << false << false << false << true << true;
    QTest::newRow("scrolled up") << false << true << false << false << false;
    QTest::newRow("scrolled up, made narrower") << false << true << false << true << false;
    QTest::newRow("scrolled up and back down") << false << true << true << false << true;
}

void TestLogWindow::followsTheNewestLine()
{
    QFETCH(bool, filledWhileHidden);
    QFETCH(bool, scrollUp);
    QFETCH(bool, backToBottom);
    QFETCH(bool, narrower);
    QFETCH(bool, follows);

    LogWindow window;
    LogWindowDialog *dialog = window.dialog;
    QScrollBar *bar = dialog->textBrowser->verticalScrollBar();
    OutputCapture capture;
    // Long enough to wrap once the dialog is narrower.
    const auto logLines = [&window](int count) {
        for (int i = 0; i < count; ++i)
            window.outputMessage(QtInfoMsg, QMessageLogContext(),
                                 QStringLiteral("line %1 of the device worker's report, long "
                                                "enough to wrap in a narrow log dialog")
                                     .arg(i));
    };

    if (filledWhileHidden)
        logLines(200);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    if (!filledWhileHidden)
        logLines(200);
    // The starting point for all rows: the view is at its end, whether the lines came before or
    // after the dialog was shown.
    QVERIFY(showsLastLine(dialog->textBrowser));

    if (scrollUp) {
        // Two pages up take the view clearly off the bottom, so it cannot count as still
        // following.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    }
    if (backToBottom)
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    // Taken after the scrolling but before the resize and the new lines, so a view that was
    // scrolled up must hold its position through both.
    const int position = bar->value();
    if (narrower) {
        dialog->resize(350, 400);
        // The new size reaches the text view through events. Logging before that would test the
        // old width, without the lines wrapping anew.
        QTRY_COMPARE(dialog->textBrowser->width() < 350, true);
    }
    logLines(20);
    capture.finish();

    if (follows) {
        // Retried, because the view may catch up in a later pass of the event loop.
        QTRY_VERIFY(showsLastLine(dialog->textBrowser));
    } else {
        QVERIFY(!showsLastLine(dialog->textBrowser));
        QCOMPARE(bar->value(), position);
    }
}

void TestLogWindow::keysAndCloseOnlyHide()
{
    LogWindow window;
    // A QPointer turns null when its object is deleted, so the later check of dialog itself shows
    // that closing did not destroy it.
    QPointer<LogWindowDialog> dialog = window.dialog;
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // QDialog emits finished from done(), which accept() and reject() go through. A count of 0
    // therefore means that the dialog was merely hidden.
    QSignalSpy finished(dialog.data(), &QDialog::finished);
    QSignalSpy hideClicked(dialog->hideButton, &QPushButton::clicked);
    QSignalSpy saveClicked(dialog->saveButton, &QPushButton::clicked);

    // Return is the main key and Enter the one on the keypad. They have different key codes, so
    // both are tried.
    QTest::keyClick(dialog, Qt::Key_Return);
    QTest::keyClick(dialog, Qt::Key_Enter);
    QVERIFY(dialog->isVisible());
    // Escape puts it away, wherever the focus is in it.
    QTest::keyClick(dialog->textBrowser, Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    // Counts cannot be negative, so a sum of 0 means that neither button was clicked.
    QCOMPARE(hideClicked.count() + saveClicked.count(), 0);
    QCOMPARE(finished.count(), 0);

    // The frame's close button: hidden, kept, and no reject.
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // QDialog's own handling of a close event calls reject(), which would emit finished. The count
    // below shows that this dialog does not take that way.
    QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog);
    QCOMPARE(finished.count(), 0);
    // 0 is also the value of QDialog::Rejected, so this check alone could not rule out a reject;
    // the count of finished above does.
    QCOMPARE(dialog->result(), 0);
}

// The abort would end the test program as well, so the fatal message is logged in a second process
// running the same executable, and its exit and output are examined here.
void TestLogWindow::fatalAbortsAfterShowingAndWriting()
{
    QTemporaryDir dir;
    QProcess child;
    // Files that the child may create by relative path land in the temporary directory.
    child.setWorkingDirectory(dir.path());
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--fatal-child") });
    QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    // QProcess reports CrashExit for a process ended by a signal, as abort() does. A child that
    // survived the message would give NormalExit.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // contains() tolerates other output on stderr, but the two lines must follow each other
    // directly and in this order.
    QVERIFY2(err.contains("Info: before ((null):0, (null))\n"
                          "Fatal: fatal %2 text ((null):0, (null))\n"),
             err.constData());
    // Here stdout must match exactly, so the "still running" line of a child that went on would
    // fail it too.
    QCOMPARE(untimed(QString::fromUtf8(out)), QStringLiteral("before\nFATAL: fatal %2 text"));
}

int main(int argc, char **argv)
{
    // Decided before the QApplication below is made, because a process can have just one and
    // fatalChild() creates its own. Without this branch the child would run the tests instead of
    // logging the fatal message.
    if (argc >= 2 && qstrcmp(argv[1], "--fatal-child") == 0)
        return fatalChild(argc, argv);
    QApplication app(argc, argv);
    TestLogWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logwindow.moc"
