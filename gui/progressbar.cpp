#include "gui/progressbar.h"

#include <QAccessible>
#include <QEvent>
#include <QTimer>

#include <limits>

ProgressBar::ProgressBar(QWidget *parent) : QProgressBar(parent)
{
    minimumInterval = 50;
    timer = new QTimer(this);
    durationMs = 10000;
    setRange(0, 100);
    applyStyle();
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::applyStyle()
{
    switch (m_look) {
    case Look::running:
        setStyleSheet(QStringLiteral("\n"
                                     "QProgressBar {\n"
                                     "    border: 2px solid grey;\n"
                                     "    border-radius: 5px;\n"
                                     "    text-align: center;\n"
                                     "}\n"
                                     "\n"
                                     "QProgressBar::chunk {\n"
                                     "    background-color: rgba(160,240,140,100%);\n"
                                     "    width: 5px;\n"
                                     "}\n"));
        return;
    case Look::success:
        setStyleSheet(
            QStringLiteral("QProgressBar { border: 2px solid rgb(40,140,40); "
                           "border-radius: 5px; text-align: center; "
                           "color: rgb(0,70,0); font-weight: bold; } "
                           "QProgressBar::chunk { background-color: rgb(160,240,140); }"));
        return;
    case Look::warning:
        setStyleSheet(
            QStringLiteral("QProgressBar { border: 2px solid rgb(200,120,0); "
                           "border-radius: 5px; text-align: center; "
                           "background-color: rgb(255,232,170); color: rgb(100,50,0); "
                           "font-weight: bold; } "
                           "QProgressBar::chunk { background-color: rgb(255,232,170); }"));
        return;
    case Look::failure:
        setStyleSheet(QStringLiteral("QProgressBar { border: 2px solid rgb(190,30,30); "
                                     "border-radius: 5px; text-align: center; "
                                     "background-color: rgb(250,215,210); color: rgb(140,0,0); "
                                     "font-weight: bold; }"));
        return;
    }
}

void ProgressBar::setReported(int percent)
{
    // Only a running phase follows the tool; a stopped bar stands still.
    if (!timer->isActive())
        return;
    m_reported = qBound(0, percent, 100);
    const int reported = minimum() + (maximum() - minimum()) * m_reported / 100;
    if (reported > value())
        setValue(reported);
}

void ProgressBar::setCaption(const QString &text)
{
    setFormat(text);
    // A screen reader reads the bar's text, not only its number, and hears when it changes
    // (the new name is announced as a name change).
    if (isVisible())
        setAccessibleName(text);
}

QString ProgressBar::text() const
{
    return isHidden() ? QString() : QProgressBar::text();
}

bool ProgressBar::event(QEvent *event)
{
    if (event->type() == QEvent::Show)
        setAccessibleName(format());
    else if (event->type() == QEvent::Hide)
        setAccessibleName(QString());
    return QProgressBar::event(event);
}

void ProgressBar::announce()
{
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void ProgressBar::setLook(Look look)
{
    if (look == m_look)
        return;
    m_look = look;
    setAttribute(Qt::WA_TransparentForMouseEvents, look == Look::warning || look == Look::failure);
    applyStyle();
}

void ProgressBar::showOutcome(Look look, const QString &text, bool full)
{
    timer->stop();
    setValue(full ? maximum() : minimum());
    setLook(look);
    show();
    // Told once: the wiring may have set this text already.
    if (format() != text || accessibleName() != text)
        setCaption(text);
    if (look == Look::warning || look == Look::failure)
        announce();
}

void ProgressBar::startAutoProgress(const QString &format, double duration)
{
    timer->stop();
    m_reported = 0;
    setValue(minimum());
    setLook(Look::running);
    setCaption(format);
    // "duration >= 0" is false for NaN, which therefore keeps the duration like a negative value.
    if (duration >= 0) {
        const double ms = duration * 1000;
        // Durations beyond the int range are clamped instead of overflowing the conversion.
        durationMs = ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                   : int(ms);
        if (durationMs <= 0)
            durationMs = 1;
    }
    startAutoProgress();
}

void ProgressBar::startAutoProgress(const QString &format)
{
    startAutoProgress(format, -1);
}

void ProgressBar::startAutoProgress()
{
    span = maximum() - minimum();
    if (span <= 0)
        span = 1;
    setValue(minimum());
    timer->setInterval(qMax(durationMs / span, minimumInterval));
    timer->start();
    elapsedTime.start();
    show();
}

void ProgressBar::increase()
{
    // Called directly before any start, the bar has no run to measure.
    if (!elapsedTime.isValid())
        return;
    // The timed advance is the floor; what the tool reported may be ahead of it.
    const int timed = int(double(elapsedTime.elapsed()) / durationMs * span);
    setValue(qMax(timed, value()));
    if (elapsedTime.elapsed() > durationMs) {
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}
