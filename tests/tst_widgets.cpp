/*
 * Checks circle widgets, the install button and font loading with real Qt objects in one process.
 * The circle tests fill CircleInfo values, create circles under a plain parent and read back their
 * placement or painted pixels. The font tests record the log during the calls and compare whole
 * lines, so a changed message fails them just as a changed result does. Resources are set up once,
 * before the first test.
 */
#include "gui/circle.h"
#include "gui/fonts.h"
#include "gui/installbutton.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

class tst_Widgets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void circleGeometry_data();
    void circleGeometry();
    void circlePaintsRing();
    void createCirclesInOrder();
    void installButtonType();
    void loadFontFailures();
    // Qt Test runs the slots in the order declared, so the change to the application font comes
    // after the other tests.
    void defaultFont();
};

void tst_Widgets::initTestCase()
{
    init_resources();
}

void tst_Widgets::circleGeometry_data()
{
    QTest::addColumn<QPoint>("center");
    QTest::addColumn<int>("radius");
    QTest::addColumn<int>("penWidth");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QRect>("ellipse");

    // The widget is the square around the circle: corner at centre minus radius, side twice the
    // radius, here 283 - 15 = 268 and 30. The ellipse is inset by half the pen, rounded down: 15 /
    // 2 = 7, which leaves a side of 30 - 2 * 7 = 16.
    QTest::newRow("On button") << QPoint(283, 355) << 15 << 15 << QRect(268, 340, 30, 30)
                               << QRect(7, 7, 16, 16);
    QTest::newRow("Menu button D")
        << QPoint(386, 316) << 13 << 13 << QRect(373, 303, 26, 26) << QRect(6, 6, 14, 14);
    QTest::newRow("even pen") << QPoint(50, 50) << 20 << 4 << QRect(30, 30, 40, 40)
                              << QRect(2, 2, 36, 36);
    // The first row's values times 1.5: 424.5 and 532.5 become 425 and 533, while the radius and
    // pen, 22.5, become 22.
    QTest::newRow("On button at 1.5")
        << QPoint(425, 533) << 22 << 22 << QRect(403, 511, 44, 44) << QRect(11, 11, 22, 22);
    QTest::newRow("radius 0") << QPoint(10, 10) << 0 << 0 << QRect(10, 10, 0, 0)
                              << QRect(0, 0, 0, 0);
}

void tst_Widgets::circleGeometry()
{
    QFETCH(QPoint, center);
    QFETCH(int, radius);
    QFETCH(int, penWidth);
    QFETCH(QRect, geometry);
    QFETCH(QRect, ellipse);

    QWidget parent;
    CircleInfo info;
    info.name = QStringLiteral("ignored");
    info.centerX = center.x();
    info.centerY = center.y();
    info.radius = radius;
    info.penWidth = penWidth;
    info.color = QColor(QStringLiteral("#60FF4040"));
    Circle circle(info, &parent);
    QCOMPARE(circle.geometry(), geometry);
    QCOMPARE(circle.ellipseRect(), ellipse);
    QCOMPARE(circle.minimumSize(), geometry.size());
    QCOMPARE(circle.maximumSize(), geometry.size());
    QCOMPARE(circle.sizePolicy(), QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
    QCOMPARE(circle.backgroundRole(), QPalette::Base);
    QVERIFY(!circle.autoFillBackground());
    QCOMPARE(circle.color, info.color);
}

void tst_Widgets::circlePaintsRing()
{
    // A thin ring on black: its stroke is red, its middle and the corners stay black.
    QWidget parent;
    parent.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::black);
    parent.setPalette(palette);
    parent.resize(60, 60);
    CircleInfo info;
    info.centerX = 30;
    info.centerY = 30;
    info.radius = 20;
    info.penWidth = 4;
    info.color = QColor(255, 64, 64);
    // The parent owns the circle. It covers pixels 10 to 49 on both axes, and its centre line has
    // radius 20 - 4 / 2 = 18, so the stroke spans radii 16 to 20.
    new Circle(info, &parent);

    const QImage image = parent.grab().toImage();
    const QColor ring = image.pixelColor(30, 12); // top of the centre line, radius 18
    QVERIFY2(ring.red() > 200 && ring.green() < 100, qPrintable(ring.name()));
    QCOMPARE(image.pixelColor(30, 30), QColor(Qt::black));
    // This pixel lies inside the circle's widget but about 25 from the centre, beyond the stroke,
    // so it shows that the widget paints no background of its own.
    QCOMPARE(image.pixelColor(12, 12), QColor(Qt::black));
    QCOMPARE(image.pixelColor(30, 4), QColor(Qt::black));
}

void tst_Widgets::createCirclesInOrder()
{
    QWidget parent;
    CircleInfo first;
    first.centerX = 100;
    first.radius = 5;
    CircleInfo second;
    second.centerX = 200;
    second.radius = 5;
    const QList<Circle *> circles = createCircles({ first, second }, &parent);
    QCOMPARE(circles.size(), 2);
    QCOMPARE(parent.findChildren<Circle *>(), circles);
    QCOMPARE(circles.at(0)->x(), 95);
    QCOMPARE(circles.at(1)->x(), 195);
    // The parent is never shown, so isVisible() would be false; isHidden() tells whether the
    // circle would appear along with it.
    QVERIFY(!circles.at(0)->isHidden());
}

void tst_Widgets::installButtonType()
{
    InstallButton button(nullptr);
    // metaObject() gives the base class's name unless the class has its own Q_OBJECT, and style
    // sheet type selectors go by this name.
    QCOMPARE(button.metaObject()->className(), "InstallButton");
    QVERIFY(qobject_cast<QPushButton *>(&button));
}

void tst_Widgets::loadFontFailures()
{
    LogRecorder log;
    QCOMPARE(loadFont(QStringLiteral(":resources/absent.otf")), QString());

    QTemporaryDir dir;
    const QString damaged = dir.filePath(QStringLiteral("damaged.otf"));
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file opens with the OpenType signature but no valid tables follow, so the failure comes
    // from the font's content and not from a missing file.
    file.write(QByteArray("OTTO") + QByteArray(200, '\x7f'));
    file.close();
    QCOMPARE(loadFont(damaged), QString());

    QCOMPARE(
        log.lines(),
        QStringList({ "warning: Unable to load font from  \":resources/absent.otf\"",
                      QStringLiteral("warning: Unable to load font from  \"%1\"").arg(damaged) }));
}

void tst_Widgets::defaultFont()
{
    LogRecorder log;
    setDefaultFont();
    QCOMPARE(log.lines(), QStringList({ "info: Load/set default font: \"Velkora Sans\"" }));
    QCOMPARE(QApplication::font().family(), QStringLiteral("Velkora Sans"));
    QCOMPARE(QApplication::font().pointSize(), 11);
    QVERIFY(!QApplication::font().italic());

    QFontDatabase database;
    QVERIFY(database.styles(QStringLiteral("Velkora Sans")).contains(QStringLiteral("Bold")));
    const QStringList families = database.families();

    // Loaded once per process: a second call adds nothing.
    QCOMPARE(applicationFontFamily(), QStringLiteral("Velkora Sans"));
    QCOMPARE(QFontDatabase().families(), families);
    QCOMPARE(QFontDatabase().styles(QStringLiteral("Velkora Sans")).size(), 2);

    // A label without a font of its own really renders in the family, bold spans too.
    QLabel label(QStringLiteral("Firmware upgrade"));
    // QFontInfo reports the font that was matched, whereas QFont::family() repeats the request
    // even when another family is used instead.
    QCOMPARE(QFontInfo(label.font()).family(), QStringLiteral("Velkora Sans"));
    QFont bold = label.font();
    bold.setBold(true);
    QCOMPARE(QFontInfo(bold).family(), QStringLiteral("Velkora Sans"));
    QVERIFY(QFontInfo(bold).bold());
}

QTEST_MAIN(tst_Widgets)
#include "tst_widgets.moc"
