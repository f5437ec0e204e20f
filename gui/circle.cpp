/*
 * Shows each ring as a fixed square child widget, placed by its centre and painted wholly inside
 * its own edges. The parent widget owns the circles that createCircles() makes.
 */
#include "gui/circle.h"

#include <QPainter>
#include <QPen>

Circle::Circle(const CircleInfo &info, QWidget *parent)
    : QWidget(parent), centerX(info.centerX), centerY(info.centerY), radius(info.radius),
      penWidth(info.penWidth), color(info.color)
{
    setBackgroundRole(QPalette::Base);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(2 * radius, 2 * radius);
    move(centerX - radius, centerY - radius);
}

QRect Circle::ellipseRect() const
{
    // Radius 30 and pen 6 give e = 27, a rectangle from 3 to 57; the stroke's outer half then ends
    // at the widget's edge instead of being clipped.
    const int e = radius - penWidth / 2;
    return QRect(radius - e, radius - e, 2 * e, 2 * e);
}

void Circle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(
        QPen(QBrush(color), qreal(penWidth), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(ellipseRect());
}

QList<Circle *> createCircles(const QList<CircleInfo> &circles, QWidget *parent)
{
    QList<Circle *> widgets;
    for (const CircleInfo &info : circles) {
        Circle *circle = new Circle(info, parent);
        circle->show();
        widgets.append(circle);
    }
    return widgets;
}
