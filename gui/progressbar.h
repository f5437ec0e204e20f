#pragma once
// A progress bar that fills itself over a given time: the device tool reports no progress.

#include <QElapsedTimer>
#include <QProgressBar>

class QTimer;

class ProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit ProgressBar(QWidget *parent = nullptr);

    int span = 1;
    int minimumInterval = 50;
    // Stopped directly by the flow wiring to end a run early, without finished().
    QTimer *timer = nullptr;
    QElapsedTimer elapsedTime;
    int durationMs = 10000;

    // The share the device tool reports, 0 to 100; the timed advance is only the floor, and the
    // bar never goes backwards during a run.
    void setReported(int percent);
    // Sets the text shown on the bar and the name a screen reader reads out for it.
    void setCaption(const QString &text);
    // Tells a screen reader that the bar's text is an outcome to hear now.
    void announce();

    // How an outcome looks: green for success, amber for a warning, red for a failure. A
    // warning or a failure lets clicks through to what lies under the bar.
    enum class Look { running, success, warning, failure };
    void setLook(Look look);
    Look look() const { return m_look; }
    bool failed() const { return m_look == Look::failure; }
    // Shows an outcome: value, text, look; warnings and failures are announced as alerts,
    // since they ask the user to act.
    void showOutcome(Look look, const QString &text, bool full);
    // Empty while the bar is hidden: assistive technology reads it as the bar's name.
    QString text() const override;

public slots:
    // duration in seconds; a negative one keeps the current duration.
    void startAutoProgress(const QString &format, double duration);
    void startAutoProgress(const QString &format);
    void startAutoProgress();
    void increase();

signals:
    void finished();

protected:
    // A hidden bar exposes no name to assistive technology.
    bool event(QEvent *event) override;

private:
    void applyStyle();

    int m_reported = 0;
    Look m_look = Look::running;
};
