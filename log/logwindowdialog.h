#pragma once
// The log window: a text view of the formatted diagnostics, the run's log file by its whole
// path, and save and hide buttons. Nothing in it empties the log: support reads it whole.

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <QTime>
#include <QtGlobal>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QShowEvent;
class QPushButton;
class QTextBrowser;

class LogWindowDialog : public QDialog {
    Q_OBJECT

public:
    explicit LogWindowDialog(QWidget *parent = nullptr);

    // The standard-error line of one message ("Info: %s (%s:%u, %s)\n" and its siblings);
    // empty for an unknown level. Usable from any thread.
    static QByteArray errorStreamLine(QtMsgType type, const QMessageLogContext &context,
                                      const QByteArray &localText);
    // Writes that line to the standard error stream; a failed write is ignored.
    static void writeErrorStream(QtMsgType type, const QMessageLogContext &context,
                                 const QString &msg);

    // Whether messages are also written to the error stream in the log's own format; off when
    // the toolkit's default output writes them.
    bool writesErrorStream = true;

    // When the message being formatted was logged, if not now (one of another thread).
    QTime loggedAt;

    // The lines the view keeps: the oldest go first, the log file keeps every line.
    static constexpr int maxLines = 2000;

    QTextBrowser *textBrowser;
    QPushButton *saveButton;
    QPushButton *hideButton;
    // The run's log file, and a button that opens its folder (disabled when there is none).
    QLabel *fileLabel;
    QPushButton *folderButton;

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);

protected slots:
    void save();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Names the run's log file, or says there is none.
    void showFile();

    // Whether the view was at its bottom when its scroll position last changed.
    bool m_followBottom = true;
};
