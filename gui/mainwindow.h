#pragma once
// The fixed-size main window: the product's background picture with the upgrade steps,
// the install button, the progress bar and the circle markers at absolute positions.

#include <QMainWindow>

class GuiSettings;
class InstallButton;
class ProgressBar;
class QLabel;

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

    GuiSettings *settings;
    QLabel *statusLabel = nullptr;
    bool downloadMode = false;
    double scale = 1.0;
    InstallButton *installButton = nullptr;
    ProgressBar *progressBar = nullptr;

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
};

// Builds the complete window; stops the program when the settings lack "status_noDev".
MainWindow *createMainWindow(GuiSettings *settings, QWidget *parent, bool simulator);
