#include "log/logwindowdialog.h"

#include "log/logfile.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

namespace {
const char *errorStreamFormat(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: %s (%s:%u, %s)\n";
    case QtInfoMsg:
        return "Info: %s (%s:%u, %s)\n";
    case QtWarningMsg:
        return "Warning: %s (%s:%u, %s)\n";
    case QtCriticalMsg:
        return "Critical: %s (%s:%u, %s)\n";
    case QtFatalMsg:
        return "Fatal: %s (%s:%u, %s)\n";
    }
    return nullptr;
}

// The dialog texts; tr() here looks them up under the context "LogWindowDialog".
QString dialogText(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LogWindowDialog::tr("Debug: %1");
    case QtInfoMsg:
        return LogWindowDialog::tr("%1");
    case QtWarningMsg:
        return LogWindowDialog::tr("Warning: %1");
    case QtCriticalMsg:
        return LogWindowDialog::tr("CRITICAL: %1");
    case QtFatalMsg:
        return LogWindowDialog::tr("FATAL: %1");
    }
    return QString();
}

void writeLine(const QByteArray &line)
{
    // A failed write has nowhere to be reported.
    if (!line.isEmpty()) {
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
        std::fflush(stderr);
    }
}

const char *orNull(const char *text)
{
    // Written out here rather than left to the C library's handling of a null %s.
    return text ? text : "(null)";
}
} // namespace

LogWindowDialog::LogWindowDialog(QWidget *parent) : QDialog(parent)
{
    auto *verticalLayout = new QVBoxLayout;
    setLayout(verticalLayout);

    textBrowser = new QTextBrowser(this);
    textBrowser->document()->setMaximumBlockCount(maxLines);
    verticalLayout->addWidget(textBrowser);

    // New lines are followed while the view is at its bottom, and a view scrolled up is left
    // alone. The range is watched rather than each append: the text is laid out later, and
    // again when the dialog is first shown or resized, which moves the bottom after the fact.
    QScrollBar *scrollBar = textBrowser->verticalScrollBar();
    connect(scrollBar, &QScrollBar::valueChanged, this,
            [this, scrollBar](int value) { m_followBottom = value >= scrollBar->maximum(); });
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int maximum) {
        if (m_followBottom)
            scrollBar->setValue(maximum);
    });

    // Where support finds the whole run: the file, in the folder that keeps the last runs.
    auto *fileLayout = new QHBoxLayout;
    fileLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout->addLayout(fileLayout);
    fileLabel = new QLabel(this);
    fileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The path is read whole, on a line of its own: the window is at least as wide as it.
    fileLabel->setTextFormat(Qt::PlainText);
    fileLayout->addWidget(fileLabel, 10);
    folderButton = new QPushButton(tr("open log folder"), this);
    folderButton->setAutoDefault(false);
    fileLayout->addWidget(folderButton);
    connect(folderButton, &QPushButton::clicked, this, [] {
        const QString path = LogFile::path();
        if (!path.isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    });

    auto *buttonLayout = new QHBoxLayout;
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout->addLayout(buttonLayout);
    buttonLayout->addStretch(10);

    // None of the buttons is pressed by Enter.
    saveButton = new QPushButton(tr("save output"), this);
    saveButton->setAutoDefault(false);
    buttonLayout->addWidget(saveButton);
    connect(saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);

    hideButton = new QPushButton(tr("hide log"), this);
    hideButton->setAutoDefault(false);
    buttonLayout->addWidget(hideButton);
    connect(
        hideButton, &QPushButton::clicked, hideButton, [this](bool) { hide(); },
        Qt::DirectConnection);

    setWindowTitle(tr("velkora-upgrade log"));
    // Known before the dialog is first laid out, so that its least width holds the path.
    showFile();
    resize(600, 400);
}

void LogWindowDialog::showEvent(QShowEvent *event)
{
    showFile();
    QDialog::showEvent(event);
}

void LogWindowDialog::showFile()
{
    const QString path = QDir::toNativeSeparators(LogFile::path());
    folderButton->setEnabled(!path.isEmpty());
    fileLabel->setText(path.isEmpty() ? tr("This run has no log file.")
                                      : tr("Log file:\n%1").arg(path));
    fileLabel->setToolTip(path);
}

QByteArray LogWindowDialog::errorStreamLine(QtMsgType type, const QMessageLogContext &context,
                                            const QByteArray &localText)
{
    const char *format = errorStreamFormat(type);
    if (!format)
        return QByteArray();
    const char *text = localText.constData();
    const char *file = orNull(context.file);
    const auto line = static_cast<unsigned>(context.line);
    const char *function = orNull(context.function);
    const int size = std::snprintf(nullptr, 0, format, text, file, line, function);
    if (size <= 0)
        return QByteArray();
    QByteArray result(size, Qt::Uninitialized);
    std::snprintf(result.data(), std::size_t(size) + 1, format, text, file, line, function);
    return result;
}

void LogWindowDialog::writeErrorStream(QtMsgType type, const QMessageLogContext &context,
                                       const QString &msg)
{
    writeLine(errorStreamLine(type, context, msg.toLocal8Bit()));
}

void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext &context,
                                    const QString &msg)
{
    const QByteArray localText = msg.toLocal8Bit();
    const QString text = dialogText(type);
    if (text.isNull())
        return;
    // A new paragraph as append() makes, but always plain: a message is never read as markup.
    QTextCursor end(textBrowser->document());
    end.movePosition(QTextCursor::End);
    end.beginEditBlock();
    if (!textBrowser->document()->isEmpty())
        end.insertBlock();
    // Each line with the time it was logged, as the log file has it.
    const QTime time = loggedAt.isValid() ? loggedAt : QTime::currentTime();
    end.insertText(time.toString(QStringLiteral("HH:mm:ss.zzz ")) + text.arg(msg));
    end.endEditBlock();
    if (writesErrorStream)
        writeLine(errorStreamLine(type, context, localText));
    if (type == QtFatalMsg)
        std::abort();
}

void LogWindowDialog::save()
{
    const QString filter = tr("Text Files (*.txt);;All Files (*)");
    const QString proposed = tr("%1/logfile.txt").arg(QDir::homePath());
    const QString fileName
        = QFileDialog::getSaveFileName(this, tr("Save Log Output"), proposed, filter);
    if (fileName.isEmpty())
        return;

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        QMessageBox::warning(this, tr("Error"),
                             tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
                                "The log output could <b>not</b> be saved!</nobr>")
                                 .arg(fileName),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    {
        QTextStream stream(&file);
        stream << textBrowser->toPlainText();
    }
    file.close();
}

void LogWindowDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape puts the log away, as the hide button does; Return presses no button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hide();
        event->accept();
        return;
    }
    event->ignore();
}

void LogWindowDialog::closeEvent(QCloseEvent *event)
{
    // The frame's close button only hides the dialog, without its reject handling.
    event->accept();
}
