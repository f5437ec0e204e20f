// Draws the window background: the product's panel on a black ground, 665 x 517 pixels,
// with a white strip along the bottom edge for the status line.
//
// Usage: make_background <output.jpg> <regular font> <bold font>
// The positions of the button row, the power button and the free areas for the window's
// texts must stay in step with resources/settings_GUI.json.

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QStringList>
#include <QTextStream>

#include <cmath>

namespace {

// Paints a fixed-size picture in layers and saves it as a JPEG. main loads two font files, keeps
// their family names in the two globals that the text drawing reads, and then passes one painter
// through the strip, the body, the display and the controls. That order matters, since each layer
// covers what lies beneath it. Positions are image pixels with y growing downwards, and the
// constants here are shared by the drawing functions. Pen and brush carry over from one shape to
// the next, so code that is moved or inserted must set those it relies on.
const QSize imageSize(665, 517);
const QRectF body(262, 130, 300, 262);
const QRectF bezel(282, 152, 128, 142);
// Leaves a margin of 8 pixels to the bezel on all four sides; a change to one rectangle calls for
// the same change to the other.
const QRectF screen(290, 160, 112, 126);
const int buttonRowY = 316;
// Centres are 27 pixels apart. With a cap radius of 9 and a recess 2.2 wider, each button takes
// 22.4 pixels, which leaves a gap of 4.6. The order also decides which mark drawControls puts
// under which button.
const int buttonX[] = { 305, 332, 359, 386 };
const QPointF powerButton(283, 355);
const QPointF testButton(522, 356);
const QPointF usbPort(468, 352);

// Empty until main has loaded the fonts, so no text may be drawn before that.
QString family;
QString boldFamily;

QFont font(const QString &fam, double pixelSize, bool bold = false, double spacing = 0)
{
    QFont f(fam);
    // Sizes are in pixels, not points, so the text does not change with the screen's resolution.
    // Fractions are cut off: 9.7 would give 9.
    f.setPixelSize(int(pixelSize));
    f.setBold(bold);
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

void drawWhiteStrip(QPainter &p)
{
    // The gradient spans the strip's 47 pixels, and the darker shade at its top fades out within
    // the first 12 percent, about 5.6 pixels. The strip's 470 and 47 add up to the image height
    // and must follow it if that changes.
    QLinearGradient g(0, 470, 0, 517);
    g.setColorAt(0.0, QColor(214, 214, 214));
    g.setColorAt(0.12, QColor(243, 243, 243));
    g.setColorAt(1.0, QColor(252, 252, 252));
    p.fillRect(QRectF(0, 470, imageSize.width(), 47), g);
}

void drawBody(QPainter &p)
{
    // The lower side face gives the panel its depth.
    QPainterPath side;
    // The same outline moved down by 9 pixels. The front painted over it hides all but a rim at
    // the bottom, from y 392 to 401 at the middle.
    side.addRoundedRect(body.translated(0, 9), 18, 18);
    QLinearGradient sideGradient(0, body.bottom() - 20, 0, body.bottom() + 9);
    sideGradient.setColorAt(0, QColor(20, 21, 24));
    sideGradient.setColorAt(1, QColor(8, 8, 10));
    p.fillPath(side, sideGradient);

    QPainterPath front;
    front.addRoundedRect(body, 18, 18);
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0.0, QColor(78, 82, 90));
    g.setColorAt(0.45, QColor(52, 55, 61));
    g.setColorAt(1.0, QColor(34, 36, 40));
    p.fillPath(front, g);

    // A soft sheen across the upper half of the brushed panel.
    QLinearGradient sheen(body.left(), body.top(), body.right(), body.top() + 120);
    // Alpha starts at 26 of 255, about a tenth, and falls to nothing, so the base gradient shows
    // through. It is filled into the same path as the base and cannot spill over the rounded
    // corners.
    sheen.setColorAt(0.0, QColor(255, 255, 255, 26));
    sheen.setColorAt(0.5, QColor(255, 255, 255, 6));
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(front, sheen);

    QLinearGradient rim(body.topLeft(), body.bottomLeft());
    rim.setColorAt(0.0, QColor(150, 155, 164));
    rim.setColorAt(0.3, QColor(92, 96, 104));
    rim.setColorAt(1.0, QColor(30, 31, 35));
    p.setPen(QPen(QBrush(rim), 1.6));
    p.setBrush(Qt::NoBrush);
    // Insetting by 0.8, half the pen's width of 1.6, puts the outer edge of the stroke exactly on
    // the edge of the body.
    p.drawRoundedRect(body.adjusted(0.8, 0.8, -0.8, -0.8), 17.5, 17.5);

    // Corner screws.
    const QPointF screws[]
        = { body.topLeft() + QPointF(12, 12), body.topRight() + QPointF(-12, 12),
            body.bottomLeft() + QPointF(12, -12), body.bottomRight() + QPointF(-12, -12) };
    for (const QPointF &c : screws) {
        // The gradient's centre lies up and to the left of the screw's, which makes the light seem
        // to come from there, as on the round buttons.
        QRadialGradient s(c - QPointF(1.2, 1.2), 4.5);
        s.setColorAt(0, QColor(150, 153, 160));
        s.setColorAt(1, QColor(58, 60, 66));
        p.setPen(QPen(QColor(22, 23, 26), 1));
        p.setBrush(s);
        p.drawEllipse(c, 3.8, 3.8);
        p.setPen(QPen(QColor(30, 31, 35), 1.1));
        p.drawLine(c + QPointF(-2.3, 2.3), c + QPointF(2.3, -2.3));
    }
}

void drawDisplay(QPainter &p)
{
    QPainterPath frame;
    frame.addRoundedRect(bezel, 9, 9);
    QLinearGradient fg(bezel.topLeft(), bezel.bottomLeft());
    fg.setColorAt(0, QColor(18, 19, 22));
    fg.setColorAt(1, QColor(10, 10, 12));
    p.fillPath(frame, fg);
    p.setPen(QPen(QColor(105, 110, 118), 1));
    p.setBrush(Qt::NoBrush);
    // Here the outline moves outwards by half its 1 pixel pen, so the stroke lies around the bezel
    // and covers none of its fill.
    p.drawRoundedRect(bezel.adjusted(-0.5, -0.5, 0.5, 0.5), 9.5, 9.5);

    QPainterPath glass;
    glass.addRoundedRect(screen, 3, 3);
    QLinearGradient sg(screen.topLeft(), screen.bottomLeft());
    sg.setColorAt(0, QColor(16, 52, 74));
    sg.setColorAt(1, QColor(7, 24, 38));
    p.fillPath(glass, sg);

    p.save();
    // Keeps the header, the trace and the reflection inside the rounded glass. The matching
    // restore() lifts the clip again; without it, the controls drawn later would be cut off at the
    // screen's edge.
    p.setClipPath(glass);
    // Header bar and a measurement trace on a dotted grid.
    p.fillRect(QRectF(screen.left(), screen.top(), screen.width(), 16), QColor(24, 86, 118));
    p.setPen(QColor(200, 232, 245));
    p.setFont(font(boldFamily, 9, true, 0.4));
    // Both header texts share this rectangle, and only their alignment keeps them apart; longer
    // texts could overlap. The two texts at the bottom work the same way.
    p.drawText(QRectF(screen.left() + 6, screen.top(), screen.width() - 12, 16),
               Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("CH 1"));
    p.drawText(QRectF(screen.left() + 6, screen.top(), screen.width() - 12, 16),
               Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("12:04"));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 150, 180, 110));
    // The dots start 26 pixels down, 10 below the header, and stop short of the bottom texts: x
    // runs from 298 to 394 and y from 186 to 258, which gives 9 columns and 7 rows.
    for (double x = screen.left() + 8; x < screen.right() - 4; x += 12)
        for (double y = screen.top() + 26; y < screen.bottom() - 20; y += 12)
            p.drawEllipse(QPointF(x, y), 0.7, 0.7);
    QPainterPath trace;
    const double mid = screen.top() + 66;
    for (int i = 0; i <= 100; ++i) {
        const double x = screen.left() + 4 + i * (screen.width() - 8) / 100.0;
        // A damped sine around y 226, subtracted because y grows downwards. At i = 10 the sine is
        // almost 1 and the damping 0.89, so the curve rises about 19.5 pixels, to y 206.5. By i =
        // 100 the damping is down to 0.30.
        const double y = mid - 22 * std::sin(i * 0.16) * std::exp(-i * 0.012);
        if (i == 0)
            trace.moveTo(x, y);
        else
            trace.lineTo(x, y);
    }
    // Without this, drawPath would fill the open curve as if its ends were joined. The path is
    // then stroked twice, wide and translucent first and thin and opaque on top, which gives the
    // line its glow.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(90, 230, 210, 70), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(trace);
    p.setPen(QPen(QColor(130, 245, 225), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(trace);
    p.setPen(QColor(160, 215, 235));
    p.setFont(font(family, 9));
    p.drawText(QRectF(screen.left() + 6, screen.bottom() - 18, screen.width() - 12, 14),
               Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("2.00 V"));
    p.drawText(QRectF(screen.left() + 6, screen.bottom() - 18, screen.width() - 12, 14),
               Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("50 ms"));
    // Reflection on the glass.
    QLinearGradient reflex(screen.topLeft(), screen.topLeft() + QPointF(70, 90));
    reflex.setColorAt(0, QColor(255, 255, 255, 34));
    reflex.setColorAt(0.6, QColor(255, 255, 255, 10));
    // Placed just 0.01 after the stop before it, so the reflection ends in a sharp diagonal edge
    // instead of fading away. It is painted last to lie over the texts and the trace.
    reflex.setColorAt(0.61, QColor(255, 255, 255, 0));
    p.fillPath(glass, reflex);
    p.restore();
}

// Takes the centre and the radius of the cap; the recess reaches 2.2 further. Pen and brush are
// left changed, so a caller that needs others must set them afterwards.
void drawRoundButton(QPainter &p, const QPointF &c, double r)
{
    // Recess, then the cap lit from the upper left.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(14, 15, 17));
    p.drawEllipse(c, r + 2.2, r + 2.2);
    // For a radius of 9, the brightest point lies 3.15 left of and 3.6 above the centre, and the
    // gradient reaches 12.6, far enough to shade the cap's opposite edge.
    QRadialGradient cap(c - QPointF(r * 0.35, r * 0.4), r * 1.4);
    cap.setColorAt(0.0, QColor(128, 133, 142));
    cap.setColorAt(0.55, QColor(70, 74, 81));
    cap.setColorAt(1.0, QColor(36, 38, 42));
    p.setBrush(cap);
    p.setPen(QPen(QColor(20, 21, 24), 1));
    p.drawEllipse(c, r, r);
}

void drawControls(QPainter &p)
{
    for (int x : buttonX)
        drawRoundButton(p, QPointF(x, buttonRowY), 9);

    // Small marks below the buttons: the functions the firmware gives them.
    p.setPen(QPen(QColor(150, 155, 163), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Puts the marks around y 333. The recesses end at 327.2 and the tallest mark starts at 330,
    // so the two do not touch.
    const double markY = buttonRowY + 17;
    p.drawLine(QPointF(buttonX[0] - 3, markY), QPointF(buttonX[0] + 3, markY));
    p.drawLine(QPointF(buttonX[1] - 3, markY), QPointF(buttonX[1] + 3, markY));
    p.drawLine(QPointF(buttonX[1], markY - 3), QPointF(buttonX[1], markY + 3));
    p.drawPolyline(
        QPolygonF({ QPointF(buttonX[2] - 3, markY + 1.5), QPointF(buttonX[2], markY - 1.5),
                    QPointF(buttonX[2] + 3, markY + 1.5) }));
    p.drawEllipse(QPointF(buttonX[3], markY), 2.6, 2.6);

    // Power button with its symbol and a status ring.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(14, 15, 17));
    p.drawEllipse(powerButton, 12.5, 12.5);
    p.setPen(QPen(QColor(70, 170, 110, 160), 1.2));
    p.setBrush(Qt::NoBrush);
    // The stroke covers radii 11.0 to 12.2, and the recess of the button drawn next reaches 11.7,
    // so about the outer half pixel of the ring stays in view.
    p.drawEllipse(powerButton, 11.6, 11.6);
    drawRoundButton(p, powerButton, 9.5);
    p.setPen(QPen(QColor(215, 220, 226), 1.5, Qt::SolidLine, Qt::RoundCap));
    const QRectF arc(powerButton.x() - 4.2, powerButton.y() - 3.6, 8.4, 8.4);
    // Angles count in sixteenths of a degree, counterclockwise from three o'clock. Starting at 120
    // and sweeping 300 ends at 60, which leaves a gap of 60 degrees centred on the top for the
    // vertical line.
    p.drawArc(arc, 120 * 16, 300 * 16);
    p.drawLine(powerButton + QPointF(0, -5.8), powerButton + QPointF(0, -0.8));

    // USB Micro-B socket.
    QPainterPath socket;
    socket.moveTo(usbPort + QPointF(-9, -3.5));
    socket.lineTo(usbPort + QPointF(9, -3.5));
    socket.lineTo(usbPort + QPointF(7, 3.5));
    socket.lineTo(usbPort + QPointF(-7, 3.5));
    // Closing the path gives the last corner a mitred join like the others, rather than two
    // separate line ends.
    socket.closeSubpath();
    p.setPen(QPen(QColor(170, 175, 182), 1.6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(QColor(8, 8, 10));
    p.drawPath(socket);
    p.fillRect(QRectF(usbPort.x() - 5, usbPort.y() - 1.2, 10, 1.8), QColor(110, 114, 120));

    // TEST button: small and recessed, so that it takes a pin or a fingernail.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(10, 10, 12));
    p.drawEllipse(testButton, 7.5, 7.5);
    p.setPen(QPen(QColor(120, 124, 132), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(testButton, 7.5, 7.5);
    QRadialGradient pin(testButton - QPointF(1.5, 1.5), 5);
    pin.setColorAt(0, QColor(196, 62, 58));
    pin.setColorAt(1, QColor(112, 28, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(pin);
    p.drawEllipse(testButton, 4.2, 4.2);

    // Panel printing.
    p.setPen(QColor(188, 192, 198));
    p.setFont(font(boldFamily, 9, true, 0.8));
    // The rectangle is 60 wide and starts 30 left of the socket's centre, so the centred text
    // stays under the socket if usbPort moves. The TEST label does the same for its button.
    p.drawText(QRectF(usbPort.x() - 30, usbPort.y() + 8, 60, 14), Qt::AlignCenter,
               QStringLiteral("USB"));
    p.drawText(QRectF(testButton.x() - 30, testButton.y() + 10, 60, 14), Qt::AlignCenter,
               QStringLiteral("TEST"));
    p.setFont(font(boldFamily, 14, true, 3.0));
    p.setPen(QColor(206, 210, 216));
    p.drawText(QRectF(424, 160, 124, 22), Qt::AlignCenter, QStringLiteral("VELKORA"));

    // Speaker grille.
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 10; ++col) {
            // Odd rows shift by 5.75, half the column pitch of 11.5, so the holes interlock. The
            // last hole of an odd row has its centre at x 545.25, still inside the body's right
            // edge at 562.
            const QPointF c(436 + col * 11.5 + (row % 2) * 5.75, 200 + row * 11);
            p.setBrush(QColor(12, 12, 14));
            p.drawEllipse(c, 2.6, 2.6);
            p.setBrush(QColor(255, 255, 255, 18));
            p.drawEllipse(c + QPointF(0.6, 0.8), 1.2, 1.2);
        }
    }

    // Two status LEDs beside the socket.
    const QPointF leds[] = { QPointF(436, 318), QPointF(452, 318) };
    const QColor ledColours[] = { QColor(90, 220, 120), QColor(230, 170, 60) };
    // Positions and colours are paired by index, so the two arrays must keep the same order and
    // length.
    for (int i = 0; i < 2; ++i) {
        QRadialGradient glow(leds[i], 6);
        QColor halo = ledColours[i];
        halo.setAlpha(90);
        glow.setColorAt(0, halo);
        glow.setColorAt(1, QColor(0, 0, 0, 0));
        // The grille's setting of no pen still holds here, so neither the glow nor the LED gets an
        // outline.
        p.setBrush(glow);
        p.drawEllipse(leds[i], 6, 6);
        p.setBrush(ledColours[i]);
        p.drawEllipse(leds[i], 2.2, 2.2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    // Four entries are the program name and its three arguments. Wrong usage exits with 2, while a
    // failure to load a font or write the image exits with 1.
    if (args.size() != 4) {
        err << "usage: make_background <output.jpg> <regular font> <bold font>\n";
        return 2;
    }
    const int regular = QFontDatabase::addApplicationFont(args.at(2));
    const int bold = QFontDatabase::addApplicationFont(args.at(3));
    if (regular < 0 || bold < 0) {
        err << "cannot load the fonts\n";
        return 1;
    }
    // A font file can hold several families, and the first one is used. value(0) gives an empty
    // name instead of failing when the list is empty.
    family = QFontDatabase::applicationFontFamilies(regular).value(0);
    boldFamily = QFontDatabase::applicationFontFamilies(bold).value(0);

    QImage image(imageSize, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so this fill is needed as well as being the black
    // ground.
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                           | QPainter::SmoothPixmapTransform);
    drawWhiteStrip(painter);
    drawBody(painter);
    drawDisplay(painter);
    drawControls(painter);
    // Finishes painting before the image is encoded.
    painter.end();

    // The format is named outright, so the output is a JPEG whatever extension the path has.
    if (!image.save(args.at(1), "JPG", 95)) {
        err << "cannot write " << args.at(1) << "\n";
        return 1;
    }
    return 0;
}
