// Teardown of the assembled program: nothing stays visible, and frozen, through its pause.

#include "gui/guisettings.h"
#include "gui/mainwindow.h"
#include "log/logwindow.h"
#include "log/logwindowdialog.h"
#include "log/messagehandler.h"
#include "window/application.h"
#include "window/resources.h"

#include <QtTest>

namespace {

QStringList lines;
// Whether a window was visible when teardown announced its pause.
bool visibleAtPause = true;

void recordVisibility(QtMsgType, const QMessageLogContext &, const QString &text)
{
    lines << text;
    if (text == QLatin1String("Waiting 2 s before deleting objects"))
        visibleAtPause = main_window->isVisible() || log_window->dialog->isVisible();
}

} // namespace

class tst_Application : public QObject {
    Q_OBJECT

private slots:
    void windowsHiddenBeforeThePause();
};

void tst_Application::windowsHiddenBeforeThePause()
{
    init_resources();
    GuiSettings settings;
    main_window = new MainWindow(&settings);
    log_window = new LogWindow();
    // As a termination signal finds them: both shown, the event loop ended.
    main_window->show();
    log_window->dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(main_window));

    const QtMessageHandler previous = qInstallMessageHandler(recordVisibility);
    const int result = tear_down_application(3);
    qInstallMessageHandler(previous);

    QCOMPARE(result, 3);
    QCOMPARE(lines,
             (QStringList { "app.exec() returns:  3", "Waiting 2 s before deleting objects" }));
    QVERIFY(!visibleAtPause);
    delete main_window;
    delete log_window;
}

QTEST_MAIN(tst_Application)
#include "tst_application.moc"
