// The main window at the logical DPI that QT_FONT_DPI sets: 96 (scale 1) unless the variable
// says otherwise. Qt reads it once when the application object is built, so each DPI needs its
// own process: CTest runs this program as tst_mainwindow at 96 and as tst_mainwindow_hidpi at
// 144 (scale 1.5).

#include "gui/circle.h"
#include "gui/fonts.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

// Builds the upgrade window over and over and compares its geometry, labels, stacking, keys, log
// lines and focus with fixed expected values. initTestCase loads the resources and one set of
// settings, which make() hands to createMainWindow unless a test brings its own. Tests take their
// expected value for the running DPI from at(). Settings that must abort the program are tried in
// a child process: missingStatusIsFatal starts this same executable again and main sends it to
// fatalChild. MainWindow::fitToScreen is static and stays off except while fitsTheScreen builds
// its window.
class tst_MainWindow : public QObject {
    Q_OBJECT

public:
    explicit tst_MainWindow(int dpi) : m_dpi(dpi) { }

    // Runs in a child process: builds the window from broken settings, which must abort.
    static int fatalChild(const QString &mode);

private slots:
    void initTestCase();
    void windowGeometry();
    void embeddedLabels_data();
    void embeddedLabels();
    void labelSizes();
    void simulatorLabel();
    void buttonAndProgressBar();
    void stackingOrder();
    void circles_data();
    void circles();
    void keys_data();
    void keys();
    void downloadSlots();
    void installClickLogs();
    void customLabels();
    void missingStatusIsFatal_data();
    void missingStatusIsFatal();
    void screenshot();
    void buttonByKeyboard_data();
    void buttonByKeyboard();
    void focusIsVisible();
    void fittedScale_data();
    void fittedScale();
    void fitsTheScreen();

private:
    std::unique_ptr<MainWindow> make(bool simulator, GuiSettings *settings = nullptr);
    // The value for the DPI this process runs at.
    template<typename T> T at(const T &at96, const T &at144) const
    {
        // Whatever is not 96 gets the 144 values, so a run at some third DPI would compare against
        // the wrong numbers.
        return m_dpi == 96 ? at96 : at144;
    }
    static QLabel *labelWithText(const QWidget *window, const QString &text);

    int m_dpi;
    // Shared by the tests that call make() without settings of their own; a change made here by
    // one test would be seen by those after it.
    GuiSettings m_settings;
};

// The mode picks what is wrong with the status label. "absent" matches neither branch and leaves
// settings without labels, "empty" has the record but no text, and "unparsable" comes from a
// broken file. Returning at all means the window did not abort: 0 after building it, 2 when the
// file could not be written. Both are normal exits, which the parent tells from a crash.
int tst_MainWindow::fatalChild(const QString &mode)
{
    init_resources();
    GuiSettings settings;
    settings.valid = true;
    if (mode == QLatin1String("empty")) {
        LabelInfo label;
        label.id = QStringLiteral("status_noDev");
        settings.labels << label;
    } else if (mode == QLatin1String("unparsable")) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        // The array and the outer object are left open. The status record itself is complete, so
        // it is the failed parse that loses it.
        file.write("{\"labels\": [ {\"id\": \"status_noDev\", \"text\": \"x\"} ");
        file.close();
        settings = GuiSettings(path);
    }
    createMainWindow(&settings, nullptr, false);
    return 0;
}

void tst_MainWindow::initTestCase()
{
    // Comes first because the settings below are read from a resource path.
    init_resources();
    // at() trusts the number main passed in. If Qt ran at another DPI, the geometry checks would
    // fail with no hint of the cause, so the two are compared first.
    QCOMPARE(QApplication::desktop()->logicalDpiX(), m_dpi);
    setDefaultFont();
    // The arithmetic of the layout, unbounded by the 800 x 600 offscreen screen; fitsTheScreen
    // checks the fit.
    MainWindow::fitToScreen = false;
    m_settings = GuiSettings(QStringLiteral(":resources/settings_GUI.json"));
    // These two values fill the placeholders of labels "2" and "4"; embeddedLabels expects the
    // texts "Velkora V3 & V3S" and "2.8.1" from them.
    m_settings.productType = 132;
    m_settings.firmwareRevision = QStringLiteral("2.8.1");
}

std::unique_ptr<MainWindow> tst_MainWindow::make(bool simulator, GuiSettings *settings)
{
    return std::unique_ptr<MainWindow>(
        createMainWindow(settings ? settings : &m_settings, nullptr, simulator));
}

// Compares the whole source text, markup included, and returns the first match or nullptr. Only
// direct children of the window count, so a label inside another widget is not found. Tests use
// the null result too, to show that a label was not made.
QLabel *tst_MainWindow::labelWithText(const QWidget *window, const QString &text)
{
    const QList<QLabel *> labels
        = window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    for (QLabel *label : labels) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

void tst_MainWindow::windowGeometry()
{
    const auto window = make(false);
    QCOMPARE(window->scale, m_dpi / 96.0);
    QVERIFY(window->isVisible());
    // The fixed size is cut, not rounded: 665 x 1.5 = 997.5 gives 997 and 517 x 1.5 = 775.5 gives
    // 775. Equal minimum and maximum keep the user from resizing the window.
    const QSize fixed = at(QSize(665, 517), QSize(997, 775));
    QCOMPARE(window->minimumSize(), fixed);
    QCOMPARE(window->maximumSize(), fixed);
    // Centred on the 800 pixel wide offscreen screen by the rounded width (998 at 1.5) as
    // QStyle::alignedRect centres (half the screen less half the width), then moved down by
    // 50 x scale.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
    // At scale 1 the left edge is 400 - 332 = 68. At 1.5 it is 400 - 499 = -99, where the cut
    // width of 997 would have given -98. The top is 50 x 1 = 50 or 50 x 1.5 = 75. The negative
    // edge is expected here, as fitting to the screen is off.
    QCOMPARE(window->geometry(), at(QRect(68, 50, 665, 517), QRect(-99, 75, 997, 775)));
    QVERIFY(window->centralWidget());
    QVERIFY(window->styleSheet().contains(
        QLatin1String("border-image:url(\"://resources/background.jpg\")")));

    // Placing again gives the same result.
    window->placeWidgets();
    QCOMPARE(window->geometry(), at(QRect(68, 50, 665, 517), QRect(-99, 75, 997, 775)));
}

void tst_MainWindow::embeddedLabels_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QPoint>("at96");
    QTest::addColumn<QPoint>("at144");
    QTest::addColumn<int>("alignment");

    // This is also the alignment a QLabel has by default, so these rows expect no special
    // treatment of the label.
    const int plain = int(Qt::AlignLeft | Qt::AlignVCenter);
    const int leftTop = int(Qt::AlignLeft | Qt::AlignTop);
    QTest::newRow("heading") << "2" << QPoint(37, 32) << QPoint(56, 48) << leftTop;
    QTest::newRow("version") << "4" << QPoint(400, 32) << QPoint(600, 48)
                             << int(Qt::AlignRight | Qt::AlignTop);
    QTest::newRow("intro") << "5" << QPoint(37, 270) << QPoint(56, 405) << plain;
    QTest::newRow("step 1") << "7a" << QPoint(37, 320) << QPoint(56, 480) << plain;
    QTest::newRow("step 2") << "7b" << QPoint(37, 350) << QPoint(56, 525) << plain;
    QTest::newRow("step 3") << "9" << QPoint(37, 428) << QPoint(56, 642) << plain;
    QTest::newRow("status") << "status_noDev" << QPoint(37, 483) << QPoint(56, 725) << plain;
}

void tst_MainWindow::embeddedLabels()
{
    QFETCH(QString, id);
    QFETCH(QPoint, at96);
    QFETCH(QPoint, at144);
    QFETCH(int, alignment);

    // Has to exist before the window, since the width override checked below is logged while the
    // window is being built.
    LogRecorder log;
    const auto window = make(false);
    // The settings hold the text with its %1 still in it. It is filled in here as the window is
    // expected to do it, because the lookup needs the exact final text.
    QString text = m_settings.labelText(id);
    if (id == QLatin1String("2"))
        text = text.arg(QStringLiteral("Velkora V3 & V3S"));
    if (id == QLatin1String("4"))
        text = text.arg(QStringLiteral("2.8.1"));
    QLabel *label = labelWithText(window.get(), text);
    QVERIFY2(label, qPrintable(id));
    QCOMPARE(label->pos(), at(at96, at144));
    QCOMPARE(int(label->alignment()), alignment);
    QVERIFY(label->isVisible());
    QVERIFY(!label->wordWrap());
    QCOMPARE(label->textFormat(), Qt::AutoText);
    QCOMPARE(label->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); "
                            "color : rgba(175,175,175,100%); }"));
    if (id == QLatin1String("status_noDev"))
        QCOMPARE(window->statusLabel, label);
    // The version label is right-aligned in a fixed width, so its right edge must scale along with
    // the rest: 400 + 228 = 628 at 96 and 600 + 342 = 942 at 144, which is 628 x 1.5. Exactly one
    // override line per window shows that no other label has its width forced.
    if (id == QLatin1String("4")) {
        QCOMPARE(label->width(), at(228, 342));
        QCOMPARE(label->x() + label->width(), at(628, 942));
        const QStringList overriding = log.lines().filter(QStringLiteral("Overriding"));
        QCOMPARE(overriding.size(), 1);
        QVERIFY2(overriding.first().startsWith(
                     QStringLiteral("info: Overriding width to  %1 for text: \"<span style=")
                         .arg(at(228, 342))),
                 qPrintable(overriding.first()));
    }
}

void tst_MainWindow::labelSizes()
{
    const auto window = make(false);
    // The height counts line feeds: three give four lines, the heading's four give five.
    QLabel *steps = labelWithText(window.get(), m_settings.labelText(QStringLiteral("7b")));
    QVERIFY(steps);
    const QFontMetrics metrics(steps->font());
    QCOMPARE(steps->height(), 4 * metrics.height());
    // The width is measured over the whole text as one string, not over its longest line, so a
    // label of several lines is wider than what it shows.
    QCOMPARE(steps->width(), metrics.horizontalAdvance(steps->text()));
    // QFontInfo reports the font really in use, while QFont only repeats the request. The check
    // therefore fails when the font is not available and Qt falls back to another.
    QCOMPARE(QFontInfo(steps->font()).family(), QStringLiteral("Velkora Sans"));

    QLabel *heading = labelWithText(
        window.get(),
        m_settings.labelText(QStringLiteral("2")).arg(QStringLiteral("Velkora V3 & V3S")));
    QVERIFY(heading);
    QCOMPARE(heading->height(), 5 * QFontMetrics(heading->font()).height());
}

void tst_MainWindow::simulatorLabel()
{
    const auto plain = make(false);
    QCOMPARE(plain->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly).size(), 7);
    QVERIFY(!labelWithText(plain.get(), QStringLiteral("Simulator mode")));

    const auto simulated = make(true);
    QCOMPARE(simulated->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly).size(), 8);
    QLabel *label = labelWithText(simulated.get(), QStringLiteral("Simulator mode"));
    QVERIFY(label);
    // Rounded like the other labels: 407 x 1.5 = 610.5 gives 611.
    QCOMPARE(label->pos(), at(QPoint(480, 407), QPoint(720, 611)));
    // The other labels that are only fetched by id never become widgets.
    QVERIFY(!labelWithText(simulated.get(), QStringLiteral("Debug mode")));
    QVERIFY(!labelWithText(simulated.get(), QStringLiteral("4. Click here to start upgrade")));
}

void tst_MainWindow::buttonAndProgressBar()
{
    const auto window = make(false);
    InstallButton *button = window->installButton;
    QVERIFY(button);
    QCOMPARE(button->parent(), window.get());
    QCOMPARE(button->objectName(), QStringLiteral("GUI_8"));
    QCOMPARE(button->text(), QStringLiteral("4. Click here to start upgrade"));
    QVERIFY(!button->isFlat());
    // The minimum height is 30 at either DPI; it does not grow with the scale.
    QCOMPARE(button->minimumHeight(), 30);
    QVERIFY(!window->downloadMode);
    QVERIFY(!button->isEnabled());
    // The button's place is cut where a label's is rounded: 207 x 1.5 = 310.5 gives 310 and 417 x
    // 1.5 = 625.5 gives 625. The progress bar has the same rectangle and starts hidden, so it can
    // take the button's place without moving anything.
    const QRect rect = at(QRect(207, 417, 250, 40), QRect(310, 625, 375, 60));
    QCOMPARE(button->geometry(), rect);

    ProgressBar *bar = window->progressBar;
    QVERIFY(bar);
    QCOMPARE(bar->parent(), window.get());
    QCOMPARE(bar->geometry(), rect);
    QVERIFY(bar->isHidden());
}

void tst_MainWindow::stackingOrder()
{
    const auto window = make(false);
    QList<QWidget *> order;
    // children() is in stacking order but also holds objects that are no widgets, such as a
    // layout. They are left out so that the indexes below compare widgets only.
    for (QObject *child : window->children()) {
        if (QWidget *widget = qobject_cast<QWidget *>(child))
            order << widget;
    }
    // Later siblings lie above earlier ones: the bar covers the button, circles cover all. The
    // order is also a screen reader's: steps 1 to 3, the status line, the button, the log.
    const int button = order.indexOf(window->installButton);
    const int bar = order.indexOf(window->progressBar);
    const int status = order.indexOf(window->statusLabel);
    const QList<Circle *> circles = window->findChildren<Circle *>();
    QCOMPARE(circles.size(), 2);
    QVERIFY(order.indexOf(window->centralWidget()) < button);
    for (const char *step : { "1. Turn off", "2. Hold", "3. Connect" }) {
        const auto labels = window->findChildren<QLabel *>();
        // Steps are found by the start of their text, as the full text runs on over more lines. A
        // missing step fails with its own prefix as the message.
        const auto found = std::find_if(labels.begin(), labels.end(), [step](QLabel *label) {
            return label->text().startsWith(QLatin1String(step));
        });
        QVERIFY2(found != labels.end(), step);
        QVERIFY2(order.indexOf(*found) < status, step);
    }
    QVERIFY(status < button);
    QVERIFY(button < bar);
    QVERIFY(bar < order.indexOf(circles.first()));
    QVERIFY(window->logButton);
    QVERIFY(bar < order.indexOf(window->logButton));
}

// The centre is scaled, not the corner: the first circle's centre (283, 355) becomes (424.5,
// 532.5), rounded to (425, 533), and with a size of 44 that puts the corner at (403, 511). The
// size does not follow the plain factor, since 30 becomes 44 and not 45. Each ellipse has equal
// margins in its widget: 7 + 16 + 7 = 30 and 11 + 22 + 11 = 44.
void tst_MainWindow::circles_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QRect>("at96");
    QTest::addColumn<QRect>("at144");
    QTest::addColumn<QRect>("ellipse96");
    QTest::addColumn<QRect>("ellipse144");
    QTest::newRow("On button") << 0 << QRect(268, 340, 30, 30) << QRect(403, 511, 44, 44)
                               << QRect(7, 7, 16, 16) << QRect(11, 11, 22, 22);
    QTest::newRow("Menu button D") << 1 << QRect(373, 303, 26, 26) << QRect(560, 455, 38, 38)
                                   << QRect(6, 6, 14, 14) << QRect(9, 9, 20, 20);
}

void tst_MainWindow::circles()
{
    QFETCH(int, index);
    QFETCH(QRect, at96);
    QFETCH(QRect, at144);
    QFETCH(QRect, ellipse96);
    QFETCH(QRect, ellipse144);
    const auto window = make(false);
    const QList<Circle *> circles = window->findChildren<Circle *>();
    QCOMPARE(circles.size(), 2);
    // The index follows the order of the window's children, so creating the circles in another
    // order would swap the rows.
    Circle *circle = circles.at(index);
    QCOMPARE(circle->geometry(), at(at96, at144));
    QCOMPARE(circle->ellipseRect(), at(ellipse96, ellipse144));
    QCOMPARE(circle->color, QColor(255, 64, 64, 96));
    QVERIFY(circle->isVisible());
}

// No key both finishes and toggles. Ctrl with Q and Shift with A act as the bare keys do, and the
// last three rows must leave no trace, not even a log line.
void tst_MainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<bool>("toggles");
    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::NoModifier) << true << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << true << false;
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << true << false;
    QTest::newRow("A") << int(Qt::Key_A) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Shift+A") << int(Qt::Key_A) << int(Qt::ShiftModifier) << false << true;
    QTest::newRow("B") << int(Qt::Key_B) << int(Qt::NoModifier) << false << false;
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << false << false;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << false;
}

void tst_MainWindow::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, finishes);
    QFETCH(bool, toggles);

    const auto window = make(false);
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QSignalSpy changed(window.get(), &MainWindow::downloadModeChanged);
    // Made after the window, so that lines written during construction do not count.
    LogRecorder log;
    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(finished.count(), finishes ? 1 : 0);
    QCOMPARE(changed.count(), toggles ? 1 : 0);
    // Download starts disabled, so after one key press the state equals whether that key toggles.
    // The second press further down must bring it back.
    QCOMPARE(window->installButton->isEnabled(), toggles);
    QCOMPARE(window->downloadMode, toggles);
    if (toggles) {
        QCOMPARE(log.lines(),
                 QStringList({ "info: MainWindow downloadMode: setEnabled true",
                               "info: Download  enabled" }));
        QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(!window->installButton->isEnabled());
        QVERIFY(log.contains(QStringLiteral("info: Download  disabled")));
    } else {
        QCOMPARE(log.lines(), QStringList());
    }
}

void tst_MainWindow::downloadSlots()
{
    const auto window = make(false);
    QSignalSpy changed(window.get(), &MainWindow::downloadModeChanged);
    // Enabling twice leaves it enabled and disabling twice leaves it disabled; only the toggle
    // depends on the state before. Two calls of each kind make the six signals counted below.
    window->enableDownload();
    window->enableDownload();
    QVERIFY(window->installButton->isEnabled());
    window->toggleDownload();
    QVERIFY(!window->installButton->isEnabled());
    window->toggleDownload();
    QVERIFY(window->installButton->isEnabled());
    window->disableDownload();
    window->disableDownload();
    QVERIFY(!window->installButton->isEnabled());
    // Every call emits, changed or not.
    QCOMPARE(changed.count(), 6);

    // Without a button only the second line is written.
    MainWindow bare(&m_settings);
    LogRecorder log;
    // This window comes from the constructor alone, not from createMainWindow, so it has no
    // install button and the slot must cope with that.
    bare.enableDownload();
    QCOMPARE(log.lines(), QStringList({ "info: Download  enabled" }));
}

void tst_MainWindow::installClickLogs()
{
    const auto window = make(false);
    // A disabled button ignores mouse clicks, so it is enabled first, and before the recorder
    // starts, to keep that log line out of the comparison. The second click shows that a click
    // does not disable the button by itself.
    window->enableDownload();
    LogRecorder log;
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCOMPARE(log.lines(), QStringList({ "info: Install clicked", "info: Install clicked" }));
}

void tst_MainWindow::customLabels()
{
    GuiSettings settings;
    settings.valid = true;
    settings.productType = 250; // no catalogue row: an empty name
    // Returns the stored record, not the local one, so that later changes reach the settings. A
    // caller must finish with the reference before the next add, as appending to the list may
    // invalidate it.
    auto add = [&settings](const QString &id, int x, int y, const QString &text) -> LabelInfo & {
        LabelInfo label;
        label.id = id;
        label.x = x;
        label.y = y;
        label.text = text;
        settings.labels << label;
        return settings.labels.last();
    };
    // Needed in any settings a window is built from, since without a status text the program
    // aborts.
    add(QStringLiteral("status_noDev"), 37, 483, QStringLiteral("status"));
    add(QStringLiteral("empty"), 10, 10, QString());
    // Despite its y of 100 this label is expected at (0, 0): an x of zero means the label is not
    // placed at all.
    add(QStringLiteral("x zero"), 0, 100, QStringLiteral("at the origin"));
    add(QStringLiteral("2"), 5, 5, QStringLiteral("[%1]"));
    add(QStringLiteral("3"), 5, 60, QStringLiteral("three"));
    add(QStringLiteral("4_hdr"), 400, 5, QStringLiteral("header"));
    LabelInfo &black = add(QStringLiteral("black"), 5, 200, QStringLiteral("black"));
    black.white = false;
    black.size = 44;
    black.font = QStringLiteral("DejaVu Serif");
    LabelInfo &hidden = add(QStringLiteral("hidden"), 5, 300, QStringLiteral("hidden"));
    hidden.create = false;

    const auto window = make(false, &settings);
    // Eight records give six widgets: the one with empty text and the one with create set to false
    // are left out.
    QCOMPARE(window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly).size(), 6);
    QCOMPARE(window->statusLabel, labelWithText(window.get(), QStringLiteral("status")));
    QCOMPARE(labelWithText(window.get(), QStringLiteral("at the origin"))->pos(), QPoint(0, 0));
    // Product type 250 has an empty name, so "[%1]" turns into "[]" rather than keeping its
    // placeholder.
    QVERIFY(labelWithText(window.get(), QStringLiteral("[]")));
    QCOMPARE(labelWithText(window.get(), QStringLiteral("three"))->alignment(),
             Qt::AlignLeft | Qt::AlignTop);
    QLabel *header = labelWithText(window.get(), QStringLiteral("header"));
    QCOMPARE(header->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(header->width(), at(228, 342));
    QVERIFY(!labelWithText(window.get(), QStringLiteral("hidden")));
    // The install button keeps no caption without an "8b2" record.
    QCOMPARE(window->installButton->text(), QString());

    QLabel *blackLabel = labelWithText(window.get(), QStringLiteral("black"));
    QCOMPARE(blackLabel->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));
    QCOMPARE(blackLabel->font().family(), QStringLiteral("DejaVu Serif"));
    const double physicalDpi = QGuiApplication::primaryScreen()->physicalDotsPerInch();
    QCOMPARE(labelPixelFactor, physicalDpi / 110.0);
    // Font size follows the screen's physical DPI, whereas positions follow the logical one. The
    // result is cut to whole pixels: a physical DPI of 96 would give 44 x 96 / 110 = 38.4, so 38.
    QCOMPARE(blackLabel->font().pixelSize(), int(44 * labelPixelFactor));
    QCOMPARE(blackLabel->height(), QFontMetrics(blackLabel->font()).height());
}

// With an empty text the record is found, so the lookup does not warn, yet the window must still
// abort. In the other two modes no record exists and both messages appear.
void tst_MainWindow::missingStatusIsFatal_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("lookupWarning");
    QTest::newRow("absent") << "absent" << true;
    QTest::newRow("empty text") << "empty" << false;
    QTest::newRow("unparsable file") << "unparsable" << true;
}

void tst_MainWindow::missingStatusIsFatal()
{
    QFETCH(QString, mode);
    QFETCH(bool, lookupWarning);
    QProcess child;
    // The abort would take the whole test run down, so it happens in a second process. The child
    // inherits the environment main has set, and with it the same DPI and the offscreen platform.
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--fatal-child"), mode });
    QVERIFY(child.waitForFinished(30000));
    const QString err = QString::fromUtf8(child.readAllStandardError());
    // Tells the abort from fatalChild's own return values, which are normal exits.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(err.contains(QLatin1String("No message with id 'status_noDev' found, aborting")),
             qPrintable(err));
    QCOMPARE(err.contains(QLatin1String("No matching label with id \"status_noDev\" found")),
             lookupWarning);
}

void tst_MainWindow::screenshot()
{
    const auto window = make(true);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QImage image = window->grab().toImage();
    QCOMPARE(image.size(), window->size());
    // The DPI in the name keeps the two CTest runs from overwriting each other's picture.
    const QString path = QStringLiteral(TEST_BINARY_DIR "/screenshot-%1dpi.png").arg(m_dpi);
    QVERIFY(image.save(path));

    // The status line sits in the white strip of the background, and its text is black.
    const QRect status = window->statusLabel->geometry();
    QVERIFY2(status.top() >= int(470 * window->scale), qPrintable(QString::number(status.top())));
    // Sampled five pixels in from the bottom right corner, well inside the strip.
    const QColor strip = image.pixelColor(image.width() - 5, image.height() - 5);
    QVERIFY2(strip.lightness() > 230, qPrintable(strip.name()));
    int dark = 0;
    // The label may reach beyond the window, so both loops stop at the edge of the image, where
    // pixelColor would no longer give a valid colour.
    for (int x = status.left(); x < qMin(status.right(), image.width()); ++x) {
        for (int y = status.top(); y < image.height(); ++y)
            dark += image.pixelColor(x, y).lightness() < 80 ? 1 : 0;
    }
    QVERIFY2(dark > 100, qPrintable(QString::number(dark)));
}

// Enter and Return press the focused button as Space does.
void tst_MainWindow::buttonByKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void tst_MainWindow::buttonByKeyboard()
{
    QFETCH(int, key);
    const auto window = make(false);
    // Without a window manager nothing activates the window, and a widget has the keyboard focus
    // only in the active window.
    QApplication::setActiveWindow(window.get());
    window->enableDownload();
    // The test never sets the focus itself: enabling the download has to bring it to the button.
    QTRY_COMPARE(QApplication::focusWidget(), window->installButton);
    QSignalSpy clicked(window->installButton, &QAbstractButton::clicked);
    QTest::keyClick(window->installButton, Qt::Key(key));
    QTRY_COMPARE(clicked.count(), 1);
}

// The button with the keyboard focus looks different from the same button without it.
void tst_MainWindow::focusIsVisible()
{
    const auto window = make(false);
    QApplication::setActiveWindow(window.get());
    window->enableDownload();
    QTRY_VERIFY(window->installButton->hasFocus());
    // Both pictures are taken with the button enabled, so the focus is the only thing that differs
    // between them.
    const QImage focused = window->installButton->grab().toImage();
    window->installButton->clearFocus();
    QTRY_VERIFY(!window->installButton->hasFocus());
    const QImage plain = window->installButton->grab().toImage();
    // At 96 DPI the button is 250 x 40 and the limit below is 290. A solid frame one pixel wide
    // changes 576 pixels, one with every second pixel set only 288, so the dotted kind fails.
    int differing = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x)
            differing += focused.pixel(x, y) != plain.pixel(x, y) ? 1 : 0;
    }
    // A frame all round, not a dotted hint.
    QVERIFY2(differing > plain.width() + plain.height(), qPrintable(QString::number(differing)));
}

// The expected scale is the smallest of the one asked for, (width - 8) / 665 and (height - 30) /
// 517. For 1280 x 770 the height decides, 740 / 517 = 1.43 against 1.91 for the width; for 1000 x
// 2000 the width does, 992 / 665 = 1.49. An invalid size leaves the scale as it is.
void tst_MainWindow::fittedScale_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QSize>("available");
    QTest::addColumn<double>("expected");
    QTest::newRow("fits") << 1.5 << QSize(1920, 1050) << 1.5;
    QTest::newRow("150 % on an 800 pixel high screen")
        << 1.5 << QSize(1280, 770) << (770.0 - 30) / 517;
    QTest::newRow("narrow screen") << 2.0 << QSize(1000, 2000) << (1000.0 - 8) / 665;
    QTest::newRow("no screen known") << 1.5 << QSize() << 1.5;
    QTest::newRow("never raised") << 1.0 << QSize(4000, 3000) << 1.0;
}

void tst_MainWindow::fittedScale()
{
    QFETCH(double, scale);
    QFETCH(QSize, available);
    QFETCH(double, expected);
    QVERIFY(qFuzzyCompare(MainWindow::fittedScale(scale, available, 30), expected));
}

// On the 800 x 600 offscreen screen the window, its button and its status line stay in view:
// at 144 DPI the scale is lowered, at 96 it is kept.
void tst_MainWindow::fitsTheScreen()
{
    MainWindow::fitToScreen = true;
    const auto window = make(false);
    // Switched back right after the build, before any check, because a failing check returns at
    // once and would leave later windows fitted to the screen.
    MainWindow::fitToScreen = false;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(screen.contains(window->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(window->frameGeometry().x())
                            .arg(window->frameGeometry().y())
                            .arg(window->frameGeometry().width())
                            .arg(window->frameGeometry().height())));
    if (m_dpi == 96)
        QCOMPARE(window->scale, 1.0);
    else
        QVERIFY(window->scale < m_dpi / 96.0);
    QVERIFY(window->rect().contains(window->installButton->geometry()));
    // A status of three lines still ends inside the window, below the button. (With the scale
    // lowered, the fonts keep their size from the DPI: that case is not covered.)
    if (m_dpi != 96)
        return;
    // The two messages are joined by a line break, so the status has to grow while staying between
    // the button and the window's lower edge.
    window->setStatusText(m_settings.labelText(QStringLiteral("status_writeFailed")).arg("x")
                          + QStringLiteral("<br>")
                          + m_settings.labelText(QStringLiteral("status_logFile")).arg("/tmp/x"));
    const QRect status = window->statusLabel->geometry();
    QVERIFY2(status.bottom() < window->height(), qPrintable(QString::number(status.bottom())));
    QVERIFY(status.top() > window->installButton->geometry().bottom());
}

int main(int argc, char **argv)
{
    bool given = false;
    int dpi = qEnvironmentVariableIntValue("QT_FONT_DPI", &given);
    // Also taken when the variable holds something that is not a number. It is written back before
    // QApplication exists, so that Qt and the tests work with the same DPI.
    if (!given) {
        dpi = 96;
        qputenv("QT_FONT_DPI", QByteArray::number(dpi));
    }
    // Set whatever the caller chose, since the expected positions depend on the 800 x 600
    // offscreen screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Handled before QTest sees the arguments, because it would refuse an option it does not know.
    if (argc == 3 && qstrcmp(argv[1], "--fatal-child") == 0)
        return tst_MainWindow::fatalChild(QString::fromLocal8Bit(argv[2]));
    tst_MainWindow test(dpi);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
