/*
 * Takes Return and Enter before QPushButton sees them and paints its focus frame after the style
 * has drawn, leaving other keys and the normal look to the base class.
 */
#include "gui/installbutton.h"

#include <QKeyEvent>
#include <QPainter>

InstallButton::InstallButton(QWidget *parent) : QPushButton(parent) { }

void InstallButton::keyPressEvent(QKeyEvent *event)
{
    // Key_Enter is the one on the keypad.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void InstallButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);
    // The style's own focus mark is faint over the photograph, or missing in some styles.
    if (!hasFocus() || !isEnabled())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(20, 90, 200), 3));
    painter.setBrush(Qt::NoBrush);
    // The inset of 1.5 is half the pen's width of 3, so the whole stroke stays inside the button.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
}
