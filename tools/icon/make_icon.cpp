// Draws the application icon: the product's front with its display and an upgrade arrow.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

// Draws in a fixed square of 256 units that the painter scales to the wanted size, so the shapes
// keep their proportions at 16 pixels or 512. Each shape paints over the ones before it, which
// makes the order from housing to buttons matter.
static QImage draw_icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The divisor is a double on purpose: with whole numbers, a size of 48 would give 0 instead of
    // 0.1875.
    p.scale(size / 256.0, size / 256.0);

    // Housing.
    QLinearGradient body(0, 16, 0, 240);
    body.setColorAt(0, QColor(72, 76, 84));
    body.setColorAt(1, QColor(28, 30, 34));
    p.setPen(QPen(QColor(110, 116, 126), 6));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(20, 16, 216, 224), 28, 28);

    // Display.
    QLinearGradient screen(0, 40, 0, 150);
    screen.setColorAt(0, QColor(40, 120, 200));
    screen.setColorAt(1, QColor(16, 56, 110));
    // The pen stays off for the arrow and buttons too; otherwise the housing's outline would be
    // drawn round them.
    p.setPen(Qt::NoPen);
    p.setBrush(screen);
    p.drawRoundedRect(QRectF(44, 40, 168, 112), 10, 10);

    // Upgrade arrow on the display.
    QPainterPath arrow;
    arrow.moveTo(128, 56);
    arrow.lineTo(168, 100);
    arrow.lineTo(144, 100);
    arrow.lineTo(144, 136);
    arrow.lineTo(112, 136);
    arrow.lineTo(112, 100);
    arrow.lineTo(88, 100);
    arrow.closeSubpath();
    p.setBrush(QColor(160, 240, 140));
    p.drawPath(arrow);

    // Row of buttons; the rightmost one marked as in the upgrade steps.
    for (int i = 0; i < 4; ++i) {
        p.setBrush(i == 3 ? QColor(255, 64, 64) : QColor(150, 154, 162));
        // The centres fall at 62, 106, 150 and 194, symmetric about the middle at 128.
        p.drawEllipse(QPointF(62 + i * 44, 192), 15, 15);
    }
    return image;
}

// A picture of the setup program (its side banner or its header): the icon on the product's
// own dark grey, without transparency, as the installer's bitmaps need it.
static QImage draw_setup_picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QLinearGradient ground(0, 0, 0, height);
    ground.setColorAt(0, QColor(40, 44, 50));
    ground.setColorAt(1, QColor(16, 18, 22));
    QPainter p(&image);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(image.rect(), ground);
    const int size = qMin(width, height) - 8;
    const QImage icon = draw_icon(size);
    p.drawImage(QPoint((width - size) / 2, height > width ? height / 6 : (height - size) / 2),
                icon);
    return image.convertToFormat(QImage::Format_RGB888);
}

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc == 5 && QByteArray(argv[1]) == "--setup-picture") {
        const QImage picture
            = draw_setup_picture(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
        return picture.save(QString::fromLocal8Bit(argv[4]), "BMP") ? 0 : 1;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: make_icon <size> <output.png>\n"
                     "       make_icon --setup-picture <width> <height> <output.bmp>\n");
        return 2;
    }
    const int size = QByteArray(argv[1]).toInt();
    return draw_icon(size).save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
