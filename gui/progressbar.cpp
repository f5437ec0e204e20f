#include "gui/progressbar.h"

#include <QTimer>

#include <limits>

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
    minimumInterval = 50;
    timer = new QTimer(this);
    durationMs = 10000;
    setRange(0, 100);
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
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::startAutoProgress(const QString &format, double duration)
{
    timer->stop();
    setValue(minimum());
    setFormat(format);
    // "duration >= 0" is false for NaN, which therefore keeps the duration like a negative value.
    if (duration >= 0) {
        const double ms = duration * 1000;
        // Durations beyond the int range are clamped instead of overflowing the conversion.
        durationMs = ms >= double(std::numeric_limits<int>::max())
                ? std::numeric_limits<int>::max()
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
    setValue(int(double(elapsedTime.elapsed()) / durationMs * span));
    if (elapsedTime.elapsed() > durationMs) {
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}
