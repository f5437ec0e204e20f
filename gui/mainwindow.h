#pragma once
// The fixed-size main window: the product's background picture with the upgrade steps,
// the install button, the progress bar and the circle markers at absolute positions.

#include <QMainWindow>

class GuiSettings;
class InstallButton;
class ProgressBar;
class QLabel;
class QPushButton;

// Converts the label size of the settings into font pixels; 0 until a label needs it.
extern double labelPixelFactor;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(GuiSettings *settings, QWidget *parent = nullptr);

    void placeWidgets();
    // Sets the status line, widening it where a longer text needs the room.
    void setStatusText(const QString &text);
    void createLabels(bool simulator);
    // After a stop: the button is disabled for good, whatever the A key or a late signal asks.
    void stopDownloads();
    bool downloadsStopped() const { return m_stopped; }

    // The display scale lowered, where needed, so that a window of 665 x 517 at that scale,
    // plus a frame of the given height, fits into the available area.
    static double fittedScale(double scale, const QSize &available, int frameHeight);
    // Whether the constructor fits the scale to the screen; tests of the plain arithmetic turn
    // it off.
    static bool fitToScreen;

    GuiSettings *settings;
    QLabel *statusLabel = nullptr;
    bool downloadMode = false;
    double scale = 1.0;
    InstallButton *installButton = nullptr;
    ProgressBar *progressBar = nullptr;
    // Opens the log window; from the settings' "showLog" label, null without it.
    QPushButton *logButton = nullptr;
    // "Install the USB driver", under the status line while the driver step offers it.
    QPushButton *driverButton = nullptr;

signals:
    void finished();
    void downloadModeChanged();

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // A settings text with its font sizes scaled as the picture was to fit the screen.
    QString fittedText(const QString &text) const;

    bool m_stopped = false;
    // How much the fit to the screen lowered the display scale; the fonts follow.
    double m_fontRatio = 1.0;
    // Where the status line sits for a text of one or two lines.
    QPoint m_statusPosition;
    int m_statusHeight = -1;
};

// Builds the complete window; stops the program when the settings lack "status_noDev".
MainWindow *createMainWindow(GuiSettings *settings, QWidget *parent, bool simulator);
