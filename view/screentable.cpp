#include "view/screen.h"

#include "device/devicediscovery.h"
#include "device/tempfolder.h"
#include "device/workarea.h"
#include "info/productcatalogue.h"

#include <QDir>

namespace {

// How a row's status line is made.
enum class Status {
    // The label's text as it stands.
    label,
    // The label with the failure's reason, without the tool's words (those are in the log).
    with_reason,
    // The label with the product's short name.
    with_product,
    // The label with the product's short name and its article ("a V3S").
    with_named_product,
    // "Connected to %1 with firmware version %2" (%1 with its article), or its unknown-version
    // form.
    revision,
    // Why no usable device is there, or the cable hint.
    no_device,
    // Another product named, or a device without a usable identity with its serial number.
    dead_end,
    // What is written over what.
    writing,
    // The product and its revision.
    product_revision,
    // What the last device's outcome was, and that the next may come.
    ready_next,
    // Who serves the devices instead.
    locked_out,
    // Why the device tool cannot run, and what to do.
    tool_fault,
    // The unit's firmware, newer than the one this tool carries.
    downgrade,
    // The product and what its firmware block names, told as incomplete or damaged.
    incomplete,
};

// The table fills these fields by position, so a field added or moved here has to be added or
// moved in every row as well.
struct Row {
    Shown shown;
    Status status;
    // Id handed to the text lookup. It is empty where the function for the row's Status chooses
    // its own ids, as for no_device, revision, dead_end and writing.
    const char *label;
    // A failure: the line also says where the log is.
    bool names_log;
    BarKind bar;
    // Goes on the bar as it stands; unlike label, it is not an id and does not pass through the
    // lookup.
    const char *caption;
    // Nonzero just for the two running bars: 90 for writing and 0.5 for verifying.
    double seconds;
    // Matters even in some rows with a hidden bar: other_product and no_identity carry a warning
    // look that comes into view once ready_next borrows it.
    Look look;
    bool full;
    bool invites_click;
    // Once the device is unplugged (ready_next): the bar's caption; empty for a Shown that
    // does not stay.
    const char *after;
};

// clang-format off
const Row rows[] = {
    // shown                        status                    label                            log    bar                 caption                              s     look            full   click  after
    { Shown::no_device,            Status::no_device,        "",                              false, BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::offered,              Status::revision,         "",                              false, BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::other_product,        Status::dead_end,         "",                              false, BarKind::hidden,   "",                                  0,    Look::warning,  false, false, "Other product, nothing written" },
    { Shown::no_identity,          Status::dead_end,         "",                              false, BarKind::hidden,   "",                                  0,    Look::warning,  false, false, "" },
    { Shown::writing,              Status::writing,          "",                              false, BarKind::running,  "Upgrading firmware",                90.0, Look::running,  false, false, "" },
    { Shown::restarting,           Status::label,            "status_restarting",             false, BarKind::full,     "Restarting the device",             0,    Look::running,  true , false, "" },
    { Shown::not_back,             Status::with_reason,      "status_noRestart",              false, BarKind::outcome,  "The device did not come back",      0,    Look::warning,  true , false, "" },
    { Shown::verifying,            Status::with_named_product, "status_devConn",              false, BarKind::running,  "Uploading & verifying",             0.5,  Look::running,  false, false, "" },
    { Shown::done,                 Status::revision,         "",                              false, BarKind::outcome,  "Done. Disconnect USB cable.",       0,    Look::success,  true , false, "Done" },
    { Shown::already_current,      Status::product_revision, "status_alreadyCurrent",         false, BarKind::outcome,  "Done. Disconnect USB cable.",       0,    Look::success,  true , false, "Done, nothing to write" },
    { Shown::differs,              Status::label,            "status_fwDiffersRetry",         true,  BarKind::outcome,  "FW differs",                        0,    Look::failure,  false, true , "" },
    { Shown::differs_unwritten,    Status::incomplete,       "status_fwDiffersUnwrittenRetry",true,  BarKind::outcome,  "FW differs",                        0,    Look::failure,  false, true , "" },
    { Shown::write_failed,         Status::with_reason,      "status_writeFailedRetry",       true,  BarKind::outcome,  "Write failed",                      0,    Look::failure,  false, true , "" },
    { Shown::check_failed,         Status::with_reason,      "status_checkFailedRetry",       true,  BarKind::outcome,  "Check failed",                      0,    Look::failure,  false, true , "" },
    { Shown::click_no_device,      Status::label,            "status_clickNoDevice",          false, BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::stopped,              Status::label,            "status_stopped",                false, BarKind::settle,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::stopping_after_write, Status::label,            "status_stoppingAfterWrite",     false, BarKind::keep,     "",                                  0,    Look::running,  false, false, "" },
    { Shown::written_not_checked,  Status::label,            "status_writtenNotChecked",      false, BarKind::outcome,  "Written, not checked",              0,    Look::warning,  true , false, "" },
    { Shown::write_failed_stopped, Status::with_reason,      "status_writeFailedStopped",     true,  BarKind::outcome,  "Write failed",                      0,    Look::failure,  false, false, "" },
    { Shown::no_answer,            Status::label,            "status_toolSilent",             true,  BarKind::outcome,  "No answer",                         0,    Look::failure,  false, false, "" },
    { Shown::ready_next,           Status::ready_next,       "status_readyNext",              false, BarKind::outcome,  "",                                  0,    Look::running,  false, false, "" },
    { Shown::locked_out,           Status::locked_out,       "status_machineLocked",          false, BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::tool_cannot_run,      Status::tool_fault,       "",                              true,  BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
    { Shown::device_changed,       Status::with_reason,      "status_deviceChanged",          false, BarKind::outcome,  "Device changed, nothing written",   0,    Look::warning,  true , false, "" },
    { Shown::downgrade_offered,    Status::downgrade,        "status_newerFirmware",          false, BarKind::hidden,   "",                                  0,    Look::running,  false, false, "" },
};
// clang-format on

const Row &row_of(Shown shown)
{
    // Rows are found by their Shown and not by position, so their order is free apart from the
    // first one.
    for (const Row &row : rows) {
        if (row.shown == shown)
            return row;
    }
    // A Shown without a row is treated as the first row, so no_device has to stay at the top of
    // the table.
    return rows[0];
}

// The status line is rich text, so a "<" or "&" in an inserted value would be read as markup;
// "A<B" becomes "A&lt;B".
QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QString revision_status(const ScreenFacts &facts, const TextLookup &texts)
{
    const QString product = with_article(short_name_of(facts.product_type));
    if (facts.revision.isEmpty())
        return texts(QStringLiteral("status_devRevUnknown")).arg(product);
    return texts(QStringLiteral("status_devRev")).arg(product).arg(facts.revision);
}

// A failure of the no-device kind names the log too.
QString no_device_status(const ScreenFacts &facts, const TextLookup &texts, bool *failure)
{
    *failure = false;
    switch (facts.hint) {
    case access_denied:
        if (!facts.driver_step.isEmpty())
            // Marked as rich text, so that its escaped characters read as themselves.
            return QStringLiteral("<span>%1</span>").arg(escaped(facts.driver_step));
        if (facts.access_rule.isEmpty())
            return texts(QStringLiteral("status_accessDenied"));
        return texts(facts.access_rule_installed ? QStringLiteral("status_accessDeniedInstalled")
                                                 : QStringLiteral("status_accessDeniedCopy"))
            .arg(escaped(QDir::toNativeSeparators(facts.access_rule)));
    case device_busy:
        return texts(QStringLiteral("status_busy"));
    case several_devices:
        return texts(QStringLiteral("status_severalDevices")).arg(facts.count);
    case tool_cannot_start:
        *failure = true;
        return texts(QStringLiteral("status_toolStopsStarting"))
            .arg(escaped(QDir::toNativeSeparators(WorkDir::parentPath())),
                 escaped(temp_folder_variable()));
    default:
        break;
    }
    *failure = facts.tool_silent || facts.identify_failed || facts.tool_not_starting;
    if (facts.tool_silent)
        return texts(QStringLiteral("status_toolSilent"));
    if (facts.identify_failed && !facts.work_area_problem.isEmpty())
        return texts(QStringLiteral("status_workAreaUnusable"))
            .arg(escaped(facts.work_area_problem));
    if (facts.identify_failed)
        return texts(QStringLiteral("status_identifyFailed"));
    if (facts.tool_not_starting)
        return texts(QStringLiteral("status_toolNotStarting"));
    // The steps first, the cable hint under them.
    const QString cable = texts(QStringLiteral("status_noDev"));
    if (facts.tool_waiting)
        return texts(QStringLiteral("status_waitingTool")) + QStringLiteral("<br>") + cable;
    return texts(QStringLiteral("status_noDevYet")) + QStringLiteral("<br>") + cable;
}

// Another product by name; a blank or unknown identity with the serial number for support.
QString dead_end_status(const ScreenFacts &facts, const TextLookup &texts)
{
    const quint8 type = facts.product_type;
    if (is_known_type(type) && !short_name_of(type).isEmpty())
        return texts(QStringLiteral("status_otherProduct"))
            .arg(escaped(with_article(long_name_of(type))),
                 escaped(long_name_of(facts.accepted_type)));
    const QString serial = facts.serial.isEmpty() ? QStringLiteral("?") : facts.serial;
    return texts(QStringLiteral("status_noIdentity")).arg(escaped(serial));
}

// The fault's own line: where it is and the system's words, then what to do.
QString tool_fault_status(const ScreenFacts &facts, const TextLookup &texts)
{
    const ToolFault &fault = facts.tool_fault;
    const QString where = escaped(fault.where);
    const QString detail = escaped(fault.detail);
    const QString variable = escaped(temp_folder_variable());
    switch (fault.kind) {
    case ToolFault::Kind::disk_full:
        return texts(QStringLiteral("status_diskFull")).arg(where, detail, variable);
    case ToolFault::Kind::cannot_start:
        // The folder, not the tool's whole path (the log has it): the line stays short.
        return texts(QStringLiteral("status_toolCannotStart"))
            .arg(escaped(fault.folder), detail, variable);
    case ToolFault::Kind::no_answer:
        return texts(QStringLiteral("status_toolNotStarting"));
    case ToolFault::Kind::work_area_unusable:
    case ToolFault::Kind::none:
        break;
    }
    return texts(QStringLiteral("status_noWorkArea")).arg(where, detail);
}

QString writing_status(const ScreenFacts &facts, const TextLookup &texts)
{
    // What the firmware block names is not the unit's firmware when the flash differs from it.
    if (facts.incomplete)
        return texts(QStringLiteral("status_writingIncomplete"))
            .arg(escaped(facts.wanted_revision));
    if (facts.revision.isEmpty())
        return texts(QStringLiteral("status_writingUnknown")).arg(escaped(facts.wanted_revision));
    return texts(QStringLiteral("status_writing"))
        .arg(escaped(facts.revision), escaped(facts.wanted_revision));
}

// The status line's first sentence, then the advice in place of the one that followed it; the
// line stays within the three that the window shows.
QString with_advice(const QString &status, const QString &advice)
{
    const QString line_break = QStringLiteral("<br>");
    const int end = status.indexOf(line_break);
    if (end < 0)
        return status + line_break + advice;
    const int close = status.lastIndexOf(QStringLiteral("</span>"));
    const QString tail = close > end ? status.mid(close) : QString();
    return status.left(end) + line_break + advice + tail;
}

QString status_of(const Row &row, const ScreenFacts &facts, const TextLookup &texts, bool *failure)
{
    *failure = row.names_log;
    const QString label = QLatin1String(row.label);
    switch (row.status) {
    case Status::label:
        return texts(label);
    case Status::with_reason:
        // The tool's own words (in parentheses) are in the log; the line keeps what happened.
        return texts(label).arg(escaped(facts.reason.section(QStringLiteral(" ("), 0, 0)));
    case Status::with_product:
        return texts(label).arg(escaped(short_name_of(facts.product_type)));
    case Status::with_named_product:
        return texts(label).arg(escaped(with_article(short_name_of(facts.product_type))));
    case Status::revision:
        return revision_status(facts, texts);
    case Status::no_device:
        return no_device_status(facts, texts, failure);
    case Status::dead_end:
        return dead_end_status(facts, texts);
    case Status::writing:
        return writing_status(facts, texts);
    case Status::product_revision:
        return texts(label).arg(escaped(short_name_of(facts.product_type)),
                                escaped(facts.revision));
    case Status::ready_next:
        return texts(label).arg(escaped(QLatin1String(row_of(facts.last_outcome).after)));
    case Status::locked_out:
        return texts(label).arg(escaped(facts.lock_holder));
    case Status::tool_fault:
        return tool_fault_status(facts, texts);
    case Status::downgrade:
        return texts(label).arg(escaped(short_name_of(facts.product_type)), escaped(facts.revision),
                                escaped(facts.wanted_revision));
    case Status::incomplete:
        return texts(label).arg(escaped(short_name_of(facts.product_type)),
                                escaped(facts.revision));
    }
    return QString();
}

} // namespace

Screen screen_for(Shown shown, const ScreenFacts &facts, const TextLookup &texts)
{
    const Row &row = row_of(shown);
    Screen screen;
    screen.shown = shown;
    bool failure = false;
    screen.status = status_of(row, facts, texts, &failure);
    // A press without a device adds to the failure in view: what happened stays, the advice
    // under it says that the device is to be connected first.
    if (facts.click_no_device && row.invites_click)
        screen.status
            = with_advice(screen.status, texts(QStringLiteral("status_clickNoDeviceKept")));
    // The path itself is in the log window, which the line says how to open.
    if (failure && !facts.log_path.isEmpty())
        screen.status += QStringLiteral("<br>") + texts(QStringLiteral("status_seeLog"));
    screen.bar = row.bar;
    screen.caption = QLatin1String(row.caption);
    screen.seconds = row.seconds;
    screen.look = row.look;
    screen.full = row.full;
    if (shown == Shown::no_device && facts.hint == access_denied)
        screen.driver_action = facts.driver_action;
    screen.invites_click = row.invites_click;
    screen.button = shown == Shown::downgrade_offered
        ? texts(QStringLiteral("button_downgrade")).arg(facts.wanted_revision)
        : texts(QStringLiteral("8b2"));
    if (shown == Shown::ready_next) {
        // The last outcome's bar stays, in its look, under its short caption.
        const Row &last = row_of(facts.last_outcome);
        screen.caption = QLatin1String(last.after);
        screen.look = last.look;
        screen.full = last.full;
    }
    return screen;
}

QString name_of(Shown shown)
{
    static const char *const names[] = {
        "no_device",
        "offered",
        "other_product",
        "no_identity",
        "writing",
        "restarting",
        "not_back",
        "verifying",
        "done",
        "already_current",
        "differs",
        "differs_unwritten",
        "write_failed",
        "check_failed",
        "click_no_device",
        "stopped",
        "stopping_after_write",
        "written_not_checked",
        "write_failed_stopped",
        "no_answer",
        "ready_next",
        "locked_out",
        "tool_cannot_run",
        "device_changed",
        "downgrade_offered",
    };
    return QLatin1String(names[int(shown)]);
}

// The table's last column doubles as the answer: an outcome stays exactly when it has a caption to
// stay under. So differs stays, while write_failed and not_back do not.
bool stays_after_unplug(Shown shown)
{
    return *row_of(shown).after != '\0';
}

bool kept_after_unplug(Shown shown)
{
    return row_of(shown).invites_click || shown == Shown::no_identity
        || shown == Shown::device_changed;
}
