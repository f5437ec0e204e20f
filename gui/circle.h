#pragma once
// A translucent ring over the background that points at a button of the product.

#include "gui/guisettings.h"

#include <QColor>
#include <QList>
#include <QRect>
#include <QWidget>

class Circle : public QWidget {
    Q_OBJECT

public:
    // Takes the geometry and colour of the record, already scaled; its name is not used.
    Circle(const CircleInfo &info, QWidget *parent);

    // The ring's centre line, in widget coordinates: half a pen width inside the edge.
    QRect ellipseRect() const;

    qint32 centerX;
    qint32 centerY;
    qint32 radius;
    qint32 penWidth;
    QColor color;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Creates and shows one Circle per record, in list order.
QList<Circle *> createCircles(const QList<CircleInfo> &circles, QWidget *parent);
