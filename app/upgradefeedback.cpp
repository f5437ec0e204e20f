/*
 * Turns the events of an upgrade into changes of the progress bar and the status line, with a
 * single-shot watchdog for the restart. A click opens the story through started; device_gone arms
 * the watchdog, and device_back, stop or an ending disarms it, so restart_overdue runs only when
 * none of them came in time. The hint is kept apart from this and only chooses the text for a
 * missing device.
 */
#include "app/upgradefeedback.h"

#include "device/devicediscovery.h"
#include "gui/guisettings.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"

#include <QLabel>

UpgradeFeedback::UpgradeFeedback(MainWindow *window, const GuiSettings *settings)
    : QObject(window), m_window(window), m_settings(settings)
{
    m_watchdog.setSingleShot(true);
    m_watchdog.setInterval(default_restart_limit_ms);
    connect(&m_watchdog, &QTimer::timeout, this, &UpgradeFeedback::restart_overdue);
}

QString UpgradeFeedback::no_device_text() const
{
    switch (m_hint) {
    case access_denied:
        return m_settings->labelText(QStringLiteral("status_accessDenied"));
    case device_busy:
        return m_settings->labelText(QStringLiteral("status_busy"));
    case several_devices:
        return m_settings->labelText(QStringLiteral("status_severalDevices")).arg(m_count);
    // Also taken for 0, the value held before set_hint is first called.
    default:
        return m_settings->labelText(QStringLiteral("status_noDev"));
    }
}

void UpgradeFeedback::setRestartLimit(int ms)
{
    // On a running watchdog the new limit counts from this call.
    m_watchdog.setInterval(ms);
}

void UpgradeFeedback::started()
{
    m_in_upgrade = true;
    // Only a new click clears this flag; ended and the finished methods leave it as it is.
    m_failure_shown = false;
    m_watchdog.stop();
    m_window->progressBar->setFailed(false);
}

void UpgradeFeedback::device_gone()
{
    ProgressBar *bar = m_window->progressBar;
    // Stopped first, so that the timed advance cannot move the bar off the full mark.
    bar->timer->stop();
    bar->setValue(bar->maximum());
    bar->setCaption(QStringLiteral("Restarting the device"));
    bar->show();
    set_status(QStringLiteral("status_restarting"));
    // Starting again while it runs restarts the countdown, by default the whole 30000 ms.
    m_watchdog.start();
}

void UpgradeFeedback::device_back()
{
    m_watchdog.stop();
}

void UpgradeFeedback::ended()
{
    m_in_upgrade = false;
    m_watchdog.stop();
    m_window->progressBar->hide();
}

void UpgradeFeedback::finished_ok()
{
    m_in_upgrade = false;
    m_watchdog.stop();
}

void UpgradeFeedback::finished_differs()
{
    m_in_upgrade = false;
    m_watchdog.stop();
    ProgressBar *bar = m_window->progressBar;
    // The bar lies over the install button: clicks go through to it, to try again.
    bar->setFailed(true);
    bar->show();
    set_status(QStringLiteral("status_fwDiffers"));
    bar->announce();
}

void UpgradeFeedback::write_failed(const QString &reason)
{
    m_in_upgrade = false;
    m_failure_shown = true;
    m_watchdog.stop();
    ProgressBar *bar = m_window->progressBar;
    bar->timer->stop();
    bar->setValue(bar->minimum());
    bar->setCaption(QStringLiteral("Write failed"));
    // The bar lies over the install button: clicks go through to it, to try again.
    bar->setFailed(true);
    bar->show();
    // Escaped so that a character such as < in the reason is not read as markup.
    set_status(QStringLiteral("status_writeFailed"), reason.toHtmlEscaped());
    bar->announce();
}

void UpgradeFeedback::stop()
{
    m_watchdog.stop();
}

void UpgradeFeedback::set_hint(int hint, int count)
{
    m_hint = hint;
    m_count = count;
}

void UpgradeFeedback::set_status(const QString &id, const QString &argument)
{
    QString text = m_settings->labelText(id);
    // Tests for null, not empty: the default argument skips the substitution, while an empty
    // string still fills the placeholder.
    if (!argument.isNull())
        text = text.arg(argument);
    m_window->setStatusText(text);
}

// Only reports: m_in_upgrade stays set, so a device that returns late still finds the upgrade
// open.
void UpgradeFeedback::restart_overdue()
{
    m_window->progressBar->setCaption(QStringLiteral("The device did not come back"));
    set_status(QStringLiteral("status_noRestart"));
    m_window->progressBar->announce();
}
