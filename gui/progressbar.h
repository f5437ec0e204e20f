#pragma once
// A progress bar that fills itself over a given time: the device tool reports no progress.

#include <QElapsedTimer>
#include <QProgressBar>

class QTimer;

class ProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    explicit ProgressBar(QWidget *parent = nullptr);

    int span = 1;
    int minimumInterval = 50;
    // Stopped directly by the flow wiring to end a run early, without finished().
    QTimer *timer = nullptr;
    QElapsedTimer elapsedTime;
    int durationMs = 10000;

signals:
    void finished();

public slots:
    // duration in seconds; a negative one keeps the current duration.
    void startAutoProgress(const QString &format, double duration);
    void startAutoProgress(const QString &format);
    void startAutoProgress();
    void increase();
};
