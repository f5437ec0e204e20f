#include "view/upgradefeedback.h"

#include "device/devicediscovery.h"
#include "device/dfutool.h"
#include "device/toolrunner.h"
#include "gui/guisettings.h"
#include "gui/mainwindow.h"
#include "gui/progressbar.h"

#include <QDebug>
#include <QDir>
#include <QLabel>

#include <utility>

namespace {
// The runner reports a tool run that outlives its first wait a moment after it; the window
// follows.
constexpr int silence_margin_ms = 2000;
} // namespace

UpgradeFeedback::UpgradeFeedback(MainWindow *window, const GuiSettings *settings,
                                 std::function<bool()> in_b1)
    : QObject(window), m_window(window), m_settings(settings), m_in_b1(std::move(in_b1))
{
    m_watchdog.setSingleShot(true);
    m_watchdog.setInterval(default_restart_limit_ms);
    connect(&m_watchdog, &QTimer::timeout, this, &UpgradeFeedback::restart_overdue);
    m_silence.setSingleShot(true);
    m_silence.setInterval(current_tool().timeout_ms() + silence_margin_ms);
    connect(&m_silence, &QTimer::timeout, this, &UpgradeFeedback::tool_silent);
}

QString UpgradeFeedback::no_device_text() const
{
    switch (m_hint) {
    case access_denied:
        return text(QStringLiteral("status_accessDenied"));
    case device_busy:
        return text(QStringLiteral("status_busy"));
    case several_devices:
        return text(QStringLiteral("status_severalDevices")).arg(m_count);
    default:
        break;
    }
    if (m_tool_silent)
        return text(QStringLiteral("status_toolSilent"));
    if (m_identify_failed)
        return text(QStringLiteral("status_identifyFailed"));
    if (m_tool_not_starting)
        return text(QStringLiteral("status_toolNotStarting"));
    return text(QStringLiteral("status_noDev"));
}

void UpgradeFeedback::setRestartLimit(int ms)
{
    m_watchdog.setInterval(ms);
}

void UpgradeFeedback::setSilenceLimit(int ms)
{
    m_silence.setInterval(ms);
}

void UpgradeFeedback::start_silence_watch()
{
    if (!m_stopped)
        m_silence.start();
}

void UpgradeFeedback::started(const QString &from_revision, const QString &to_revision)
{
    m_in_upgrade = true;
    m_written = false;
    m_failure_shown = false;
    m_watchdog.stop();
    // The instruction of an earlier outcome ("click the red bar") has been followed.
    if (from_revision.isEmpty())
        set_status(QStringLiteral("status_writingUnknown"), to_revision.toHtmlEscaped());
    else
        m_window->setStatusText(
            text(QStringLiteral("status_writing"))
                .arg(from_revision.toHtmlEscaped(), to_revision.toHtmlEscaped()));
}

void UpgradeFeedback::written()
{
    m_written = true;
    if (!m_awaiting_write)
        return;
    // Stopped during the write: the device has the new firmware, nobody checks it.
    m_awaiting_write = false;
    m_in_upgrade = false;
    m_window->progressBar->showOutcome(ProgressBar::Look::warning,
                                       QStringLiteral("Written, not checked"), true);
    set_status(QStringLiteral("status_writtenNotChecked"));
}

void UpgradeFeedback::device_gone()
{
    m_written = true;
    ProgressBar *bar = m_window->progressBar;
    bar->timer->stop();
    bar->setValue(bar->maximum());
    bar->setCaption(QStringLiteral("Restarting the device"));
    bar->show();
    set_status(QStringLiteral("status_restarting"));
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

void UpgradeFeedback::finished_ok(const QString &already_current_text)
{
    // Without a write in this story the comparison found the device already up to date.
    if (!m_in_upgrade)
        m_window->setStatusText(already_current_text);
    m_in_upgrade = false;
    m_watchdog.stop();
    m_window->progressBar->showOutcome(ProgressBar::Look::success,
                                       QStringLiteral("Done. Disconnect USB cable."), true);
}

void UpgradeFeedback::finished_differs(const QString &unwritten_text)
{
    const bool after_write = m_in_upgrade;
    m_in_upgrade = false;
    m_watchdog.stop();
    // The bar lies over the install button: clicks go through to it, to try again.
    m_window->progressBar->showOutcome(ProgressBar::Look::failure, QStringLiteral("FW differs"),
                                       false);
    set_failure_status(after_write ? text(QStringLiteral("status_fwDiffers")) : unwritten_text);
}

void UpgradeFeedback::write_failed(const QString &reason)
{
    m_in_upgrade = false;
    m_failure_shown = true;
    m_watchdog.stop();
    // The bar lies over the install button: clicks go through to it, to try again.
    m_window->progressBar->showOutcome(ProgressBar::Look::failure, QStringLiteral("Write failed"),
                                       false);
    const bool stopped = std::exchange(m_awaiting_write, false);
    // The tool's own words (in parentheses) are in the log; the status line keeps what happened.
    const QString what = reason.section(QStringLiteral(" ("), 0, 0);
    set_failure_status(text(stopped ? QStringLiteral("status_writeFailedStopped")
                                    : QStringLiteral("status_writeFailed"))
                           .arg(what.toHtmlEscaped()));
}

void UpgradeFeedback::stop(bool write_in_progress)
{
    m_stopped = true;
    m_watchdog.stop();
    m_silence.stop();
    ProgressBar *bar = m_window->progressBar;
    if (write_in_progress) {
        // The write is never cut: the bar follows the tool until it ends, then shows how.
        m_awaiting_write = true;
        set_status(QStringLiteral("status_stoppingAfterWrite"));
        return;
    }
    if (m_in_upgrade && m_written) {
        // Written, and the device is no longer awaited for its check.
        m_in_upgrade = false;
        bar->showOutcome(ProgressBar::Look::warning, QStringLiteral("Written, not checked"), true);
        set_status(QStringLiteral("status_writtenNotChecked"));
        return;
    }
    m_in_upgrade = false;
    // A run that nothing drives any more is not left standing half-way; an outcome stays.
    bar->timer->stop();
    if (bar->look() == ProgressBar::Look::running)
        bar->hide();
    set_status(QStringLiteral("status_stopped"));
}

void UpgradeFeedback::worker_ended()
{
    if (!m_stopped || m_awaiting_write)
        return;
    // An outcome shown at the stop, or since, stays.
    const ProgressBar *bar = m_window->progressBar;
    if (bar->isVisible() && bar->look() != ProgressBar::Look::running)
        return;
    set_status(QStringLiteral("status_stopped"));
}

void UpgradeFeedback::set_hint(int hint, int count)
{
    m_hint = hint;
    m_count = count;
}

void UpgradeFeedback::identification_failed()
{
    m_identify_failed = true;
    // A device that is watched quietly is not a silent tool.
    m_silence.stop();
    refresh_no_device();
}

void UpgradeFeedback::new_pass()
{
    if (!std::exchange(m_identify_failed, false))
        return;
    refresh_no_device();
}

void UpgradeFeedback::worker_alive()
{
    start_silence_watch();
    if (std::exchange(m_tool_silent, false))
        refresh_no_device();
}

void UpgradeFeedback::device_identified()
{
    m_tool_not_starting = false;
    m_identify_failed = false;
}

QString UpgradeFeedback::text(const QString &id, const QString &argument) const
{
    QString text = m_settings->labelText(id);
    if (!argument.isNull())
        text = text.arg(argument);
    return text;
}

void UpgradeFeedback::set_status(const QString &id, const QString &argument)
{
    m_window->setStatusText(text(id, argument));
}

void UpgradeFeedback::set_failure_status(const QString &failure)
{
    if (m_log_path.isEmpty()) {
        m_window->setStatusText(failure);
        return;
    }
    // Shown from the home folder, so that the whole file name fits the line.
    QString shown = QDir::toNativeSeparators(m_log_path);
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    if (shown.startsWith(home + QDir::separator()))
        shown = QStringLiteral("~") + shown.mid(home.size());
    m_window->setStatusText(failure + QStringLiteral("<br>")
                            + text(QStringLiteral("status_logFile"), shown.toHtmlEscaped()));
}

void UpgradeFeedback::restart_overdue()
{
    m_window->progressBar->showOutcome(ProgressBar::Look::warning,
                                       QStringLiteral("The device did not come back"), true);
    set_status(QStringLiteral("status_noRestart"));
}

void UpgradeFeedback::tool_silent()
{
    if (m_stopped)
        return;
    qInfo() << "The device tool has not answered for" << m_silence.interval() << "ms";
    m_tool_silent = true;
    if (m_failure_shown)
        return;
    ProgressBar *bar = m_window->progressBar;
    if (bar->isVisible())
        bar->showOutcome(ProgressBar::Look::failure, QStringLiteral("No answer"), false);
    set_failure_status(text(QStringLiteral("status_toolSilent")));
}

void UpgradeFeedback::refresh_no_device()
{
    if (m_stopped || m_in_upgrade || m_failure_shown || !m_in_b1())
        return;
    const QString shown = no_device_text();
    // Failures carry where the log is.
    if (m_hint == 0 && (m_tool_silent || m_identify_failed || m_tool_not_starting))
        set_failure_status(shown);
    else
        m_window->setStatusText(shown);
}
