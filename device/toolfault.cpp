/*
 * Turns what start-up saw into at most one fault and words it for a person. The checks follow the
 * order in which the steps depend on each other, so the first failure hides those it causes. The
 * texts are then made from the stored kind and strings alone, without looking at the machine
 * again.
 */
#include "device/toolfault.h"

#include "device/tempfolder.h"

#include <QDir>

namespace {

// Unknown free space (-1) never counts as full, and an exact fit is enough: with 100 needed, 99
// free is full and 100 is not.
bool disk_full(const ToolCheck &check)
{
    return check.bytes_available >= 0 && check.bytes_available < check.bytes_needed;
}

ToolFault fault(ToolFault::Kind kind, const QString &where, const QString &detail)
{
    ToolFault found;
    found.kind = kind;
    found.where = QDir::toNativeSeparators(where);
    found.detail = detail;
    return found;
}

ToolFault in_folder(ToolFault found, const QString &folder)
{
    // A result without a fault keeps its folder empty.
    if (found.found())
        found.folder = QDir::toNativeSeparators(folder);
    return found;
}

// A failed extraction with 10 bytes free and 50 needed gives disk_full; with free space unknown it
// falls through to work_area_unusable. Little space alone is no fault when both steps succeeded. A
// check left at its defaults gives Kind::none.
ToolFault fault_of(const ToolCheck &check)
{
    using Kind = ToolFault::Kind;
    // A full disk makes both the work area and the extraction fail; it is the one to fix.
    if ((!check.work_area_valid || !check.extracted) && disk_full(check))
        return fault(Kind::disk_full, check.parent,
                     QStringLiteral("%1 bytes free, %2 needed")
                         .arg(check.bytes_available)
                         .arg(check.bytes_needed));
    if (!check.work_area_valid)
        return fault(Kind::work_area_unusable, check.parent, check.work_area_error);
    if (!check.extracted)
        return fault(Kind::work_area_unusable, check.parent,
                     QStringLiteral("the device tool cannot be copied into it"));
    if (!check.start_error.isEmpty())
        return fault(Kind::cannot_start, check.tool_path, check.start_error);
    // Reached only when the tool started, since one that did not start could not answer either.
    if (!check.answered)
        return fault(Kind::no_answer, check.tool_path, QString());
    return ToolFault();
}

} // namespace

ToolFault find_tool_fault(const ToolCheck &check)
{
    return in_folder(fault_of(check), check.parent);
}

QString ToolFault::reason() const
{
    // There is no default case, so a compiler can warn when a new kind has no text here.
    switch (kind) {
    case Kind::none:
        break;
    case Kind::work_area_unusable:
        // Both texts go in with one arg call, so a "%2" inside a path is not taken for a place
        // marker.
        return QStringLiteral("no work area in %1: %2").arg(where, detail);
    case Kind::disk_full:
        return QStringLiteral("the disk of %1 is full (%2)").arg(where, detail);
    case Kind::cannot_start:
        return QStringLiteral("the device tool %1 cannot start: %2").arg(where, detail);
    case Kind::no_answer:
        return QStringLiteral("the device tool %1 does not answer").arg(where);
    }
    return QString();
}

QString ToolFault::advice() const
{
    switch (kind) {
    case Kind::none:
        break;
    case Kind::work_area_unusable:
        return QStringLiteral("make that folder usable, or name another in %1, then start again")
            .arg(temp_folder_variable());
    case Kind::disk_full:
        return QStringLiteral("free some space there, or name another folder in %1, then start "
                              "again")
            .arg(temp_folder_variable());
    case Kind::cannot_start:
        return QStringLiteral("its folder must allow programs to run (a file system mounted "
                              "noexec does not): name another temporary folder in %1, then start "
                              "again")
            .arg(temp_folder_variable());
    case Kind::no_answer:
        return QStringLiteral("start again; if this persists, reinstall the program");
    }
    return QString();
}

QString ToolFault::name() const
{
    // Indexed by the value of Kind, so the order must match the enum; a kind added there without a
    // name here would read past the end.
    static const char *const names[]
        = { "none", "work_area_unusable", "disk_full", "cannot_start", "no_answer" };
    return QLatin1String(names[int(kind)]);
}
