/*
 * Gives each phase result the fixed text that the log and the tests know it by, spelled exactly
 * like its enumerator.
 */
#include "engine/phaseoutcome.h"

QString name_of(PhaseResult result)
{
    // There is no default label, so that a compiler's enum check can report a result added without
    // its name.
    switch (result) {
    case PhaseResult::ok:
        return QStringLiteral("ok");
    case PhaseResult::no_device:
        return QStringLiteral("no_device");
    case PhaseResult::several_devices:
        return QStringLiteral("several_devices");
    case PhaseResult::access_denied:
        return QStringLiteral("access_denied");
    case PhaseResult::busy:
        return QStringLiteral("busy");
    case PhaseResult::device_changed:
        return QStringLiteral("device_changed");
    case PhaseResult::tool_not_runnable:
        return QStringLiteral("tool_not_runnable");
    case PhaseResult::tool_failed:
        return QStringLiteral("tool_failed");
    case PhaseResult::write_failed:
        return QStringLiteral("write_failed");
    case PhaseResult::device_lost:
        return QStringLiteral("device_lost");
    case PhaseResult::write_hung:
        return QStringLiteral("write_hung");
    case PhaseResult::not_back:
        return QStringLiteral("not_back");
    case PhaseResult::differs:
        return QStringLiteral("differs");
    case PhaseResult::not_read:
        return QStringLiteral("not_read");
    case PhaseResult::interrupted:
        return QStringLiteral("interrupted");
    }
    // A value outside the enumerators gives a null string, which a reader of the log can tell from
    // the real names.
    return QString();
}
