#include "gui/mainwindow.h"

#include "device/buildplatform.h"
#include "gui/accessiblewidgets.h"
#include "gui/backgroundpicture.h"
#include "gui/circle.h"
#include "gui/guisettings.h"
#include "gui/installbutton.h"
#include "gui/progressbar.h"
#include "info/productcatalogue.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextDocumentFragment>

#include <cmath>

// 0 means not yet known: createLabels() works it out at the first label with a size, and keeps a
// value that is already set.
double labelPixelFactor = 0;
bool MainWindow::fitToScreen = true;

namespace {

// Nearest integer with halves going up: 55.5 gives 56.
int rounded(double value)
{
    // floor() rather than a cast, so that halves go up for negative values too: -2.5 gives -2.
    return int(std::floor(value + 0.5));
}

int truncated(double value)
{
    return int(value);
}

const QString statusId = QStringLiteral("status_noDev");

// A window frame's side, for the fit to the screen.
constexpr int frameWidth = 4;

} // namespace

MainWindow::MainWindow(GuiSettings *settings, QWidget *parent)
    : QMainWindow(parent), settings(settings)
{
    install_accessible_widgets();
    QWidget *central = new QWidget(this);
    setStyleSheet(
        QStringLiteral("QMainWindow { border-image:url(\"%1\") 0 0 0 0 stretch stretch; }")
            .arg(backgroundPicturePath));
    scale = build_platform() == macOS ? 1.0 : QApplication::desktop()->logicalDpiX() / 96.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (fitToScreen && screen) {
        // The title bar is not known before the window is shown; the style's guess serves.
        const int frame = style()->pixelMetric(QStyle::PM_TitleBarHeight) + 2 * frameWidth;
        const double fitted = fittedScale(scale, screen->availableGeometry().size(), frame);
        if (fitted < scale) {
            qInfo() << "Display scale lowered from" << scale << "to" << fitted
                    << "to fit the screen";
            // The texts shrink with the picture, or they would no longer fit their places.
            m_fontRatio = fitted / scale;
            QFont smaller = font();
            if (smaller.pointSizeF() > 0) {
                smaller.setPointSizeF(smaller.pointSizeF() * m_fontRatio);
                setFont(smaller);
            }
            scale = fitted;
        }
    }
    setCentralWidget(central);
    placeWidgets();
    downloadMode = false;
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

// Runs twice: from the constructor, before the button and the bar exist, and again from
// createMainWindow() to lay both out. The window is first put back at the top of the screen, so
// the second run does not lower it twice.
void MainWindow::placeWidgets()
{
    setFixedSize(truncated(665 * scale), truncated(517 * scale));
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->geometry() : QRect();
    // The rounded size serves only the centring. At scale 1.5 it is 776 high, but the fixed size
    // set above holds the window at 775.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignHCenter | Qt::AlignTop,
                                    QSize(rounded(665 * scale), rounded(517 * scale)), available));
    int drop = rounded(50 * scale);
    if (fitToScreen && screen) {
        // Lower only as far as the screen's free area reaches, so the bottom stays in view.
        const QRect free = screen->availableGeometry();
        const int frameBottom = frameGeometry().bottom() - geometry().bottom();
        const int room = free.bottom() - (frameGeometry().bottom() + frameBottom);
        // With a wanted drop of 50 and room for 20 the window goes down 20; negative room gives 0.
        drop = qMax(0, qMin(drop, room));
    }
    move(pos() + QPoint(0, drop));

    // Button and bar share one rectangle, so the bar covers the button when shown; it stays hidden
    // until then.
    const QRect buttonRect(truncated(207 * scale), truncated(417 * scale), truncated(250 * scale),
                           truncated(40 * scale));
    if (installButton)
        installButton->setGeometry(buttonRect);
    if (progressBar) {
        progressBar->setGeometry(buttonRect);
        progressBar->hide();
    }
}

void MainWindow::createLabels(bool simulator)
{
    show();
    for (const LabelInfo &label : qAsConst(settings->labels)) {
        if (!label.create) {
            if (label.id == QLatin1String("8b2") && installButton) {
                installButton->setText(label.text);
                continue;
            }
            if (!(label.id == QLatin1String("sim_mode") && simulator))
                continue;
        }
        if (label.text.isEmpty())
            continue;

        auto *widget = new QLabel(this);
        // Named before it has a text: a screen reader may already ask for it, and keeps the
        // interface it was given first.
        if (label.id == statusId)
            widget->setObjectName(QStringLiteral("statusLabel"));
        widget->setText(fittedText(label.text));
        if (label.id == QLatin1String("2"))
            widget->setText(fittedText(label.text.arg(long_name_of(settings->productType))));
        if (label.id == QLatin1String("4"))
            widget->setText(fittedText(label.text.arg(settings->firmwareRevision)));

        const bool rightAligned
            = label.id == QLatin1String("4") || label.id == QLatin1String("4_hdr");
        if (label.id == QLatin1String("2") || label.id == QLatin1String("3"))
            widget->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (rightAligned)
            widget->setAlignment(Qt::AlignRight | Qt::AlignTop);

        if (label.id == statusId)
            statusLabel = widget;

        if (!label.font.isEmpty())
            widget->setFont(QFont(label.font, -1, -1, false));
        if (label.size > 0) {
            if (labelPixelFactor == 0) {
                const QScreen *screen = QGuiApplication::primaryScreen();
                labelPixelFactor = (screen ? screen->physicalDotsPerInch() : 0) / 110.0;
                if (build_platform() == windows)
                    labelPixelFactor *= 1.3;
            }
            QFont font = widget->font();
            font.setPixelSize(truncated(label.size * labelPixelFactor));
            widget->setFont(font);
        }

        // Measured on the text as set, markup included; only line feeds count as lines.
        const QFontMetrics metrics(widget->font());
        const QString shown = widget->text();
        int width = metrics.horizontalAdvance(shown);
        const int height = (shown.count(QLatin1Char('\n')) + 1) * metrics.height();
        int left = rounded(label.x * scale);
        if (rightAligned) {
            // A text wider than its place grows to the left, so that it ends where it would.
            const int place = truncated(228 * scale);
            width = qMax(place, widget->sizeHint().width());
            left -= width - place;
            qInfo() << "Overriding width to " << width << "for text:" << label.text;
        }
        widget->resize(width, height);

        widget->setStyleSheet(
            label.white
                ? QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); "
                                 "color : rgba(175,175,175,100%); }")
                : QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));
        if (label.x > 0 && label.y > 0)
            widget->move(left, rounded(label.y * scale));
        widget->show();
    }
}

double MainWindow::fittedScale(double scale, const QSize &available, int frameHeight)
{
    if (available.isEmpty())
        return scale;
    const double byWidth = double(available.width() - 2 * frameWidth) / 665;
    const double byHeight = double(available.height() - frameHeight) / 517;
    return qMax(0.1, qMin(scale, qMin(byWidth, byHeight)));
}

// Sizes written into the markup do not follow the widget's font, so each is rewritten here: with a
// ratio of 0.8, "font-size: 12pt" becomes "font-size:9.6pt". The text between matches is copied
// unchanged.
QString MainWindow::fittedText(const QString &text) const
{
    if (m_fontRatio == 1.0)
        return text;
    static const QRegularExpression size(QStringLiteral("font-size:\\s*([0-9.]+)pt"));
    QString out;
    int from = 0;
    QRegularExpressionMatchIterator matches = size.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        out += text.mid(from, match.capturedStart() - from);
        out += QStringLiteral("font-size:%1pt")
                   .arg(match.captured(1).toDouble() * m_fontRatio, 0, 'f', 1);
        from = match.capturedEnd();
    }
    return out + text.mid(from);
}

void MainWindow::stopDownloads()
{
    // Keeps the A key from switching the download mode on again.
    m_stopped = true;
    downloadMode = false;
    if (installButton)
        installButton->setEnabled(false);
}

void MainWindow::setStatusText(const QString &text)
{
    if (!statusLabel)
        return;
    if (m_statusHeight < 0) {
        m_statusPosition = statusLabel->pos();
        m_statusHeight = statusLabel->height();
    }
    statusLabel->setText(fittedText(text));
    const QSize hint = statusLabel->sizeHint();
    // A line longer than the window (a long path) wraps rather than being cut at its edge.
    const int room = width() - m_statusPosition.x() - truncated(8 * scale);
    if (hint.width() > room) {
        statusLabel->setWordWrap(true);
        statusLabel->resize(room, qMax(statusLabel->heightForWidth(room), m_statusHeight));
    } else {
        statusLabel->setWordWrap(false);
        statusLabel->resize(qMax(hint.width(), statusLabel->width()),
                            qMax(hint.height(), m_statusHeight));
    }
    // A text of three lines is moved up into the white strip, so that it ends inside the
    // window; it never covers the button.
    const int below = statusLabel->height() - (height() - m_statusPosition.y());
    const int top = truncated(460 * scale);
    statusLabel->move(m_statusPosition.x(),
                      below > 0 ? qMax(top, m_statusPosition.y() - below) : m_statusPosition.y());
    // A screen reader reads the words, not the markup, and hears them when they change.
    const QString words = QTextDocumentFragment::fromHtml(text).toPlainText().simplified();
    if (words == statusLabel->accessibleName())
        return;
    statusLabel->setAccessibleName(words);
    announce_status(statusLabel);
}

void MainWindow::enableDownload()
{
    // Changed before the signal goes out, because updateDownloadMode() reads the flag and not an
    // argument.
    downloadMode = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload()
{
    downloadMode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload()
{
    downloadMode = !downloadMode;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode()
{
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << downloadMode;
        installButton->setEnabled(downloadMode);
        // Ready for Space or Enter at once, without reaching for the mouse.
        if (downloadMode)
            installButton->setFocus(Qt::OtherFocusReason);
    }
    qInfo() << "Download " << (downloadMode ? "enabled" : "disabled");
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Q:
    case Qt::Key_Escape:
        // Only asks for the end; closing is left to whoever is connected to the signal.
        emit finished();
        break;
    case Qt::Key_A:
        if (m_stopped)
            break;
        downloadMode = !downloadMode;
        emit downloadModeChanged();
        break;
    default:
        break;
    }
}

MainWindow *createMainWindow(GuiSettings *settings, QWidget *parent, bool simulator)
{
    if (settings->labelText(statusId).isEmpty())
        qFatal("No message with id '%s' found, aborting", qPrintable(statusId));

    MainWindow *window = new MainWindow(settings, parent);

    InstallButton *button = new InstallButton(window);
    button->setFlat(false);
    button->setEnabled(true);
    button->setMinimumHeight(30);
    button->setObjectName(QStringLiteral("GUI_8"));
    QObject::connect(button, &InstallButton::clicked, button, [] { qInfo() << "Install clicked"; });
    window->installButton = button;

    window->createLabels(simulator);
    window->updateDownloadMode();

    window->progressBar = new ProgressBar(window);
    window->placeWidgets();

    QList<CircleInfo> circles = settings->circles;
    for (CircleInfo &circle : circles) {
        circle.centerX = rounded(circle.centerX * window->scale);
        circle.centerY = rounded(circle.centerY * window->scale);
        circle.radius = truncated(circle.radius * window->scale);
        circle.penWidth = truncated(circle.penWidth * window->scale);
    }
    createCircles(circles, window);

    const LabelInfo *showLog = settings->findLabel(QStringLiteral("showLog"));
    if (showLog && !showLog->text.isEmpty()) {
        auto *logButton = new QPushButton(showLog->text, window);
        logButton->setObjectName(QStringLiteral("showLog"));
        logButton->setAutoDefault(false);
        logButton->setToolTip(QStringLiteral("Ctrl+L"));
        logButton->move(rounded(showLog->x * window->scale), rounded(showLog->y * window->scale));
        logButton->resize(logButton->sizeHint());
        logButton->show();
        window->logButton = logButton;
    }
    auto *driverButton = new QPushButton(QStringLiteral("Install the USB driver"), window);
    driverButton->setObjectName(QStringLiteral("installDriver"));
    driverButton->setAutoDefault(false);
    driverButton->resize(driverButton->sizeHint());
    driverButton->hide();
    window->driverButton = driverButton;
    // A screen reader reads the children in this order: the headings and steps 1 to 3, the
    // status line, the button (with the bar over it), the log; the circles stay on top.
    window->statusLabel->raise();
    window->installButton->raise();
    window->progressBar->raise();
    for (Circle *circle : window->findChildren<Circle *>(QString(), Qt::FindDirectChildrenOnly))
        circle->raise();
    if (window->logButton) {
        window->logButton->raise();
        QWidget::setTabOrder(window->installButton, window->logButton);
    }
    window->driverButton->raise();
    return window;
}
