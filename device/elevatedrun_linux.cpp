#include "device/elevatedrun.h"

ElevatedRun run_elevated(const QString &, const QStringList &, int, const std::function<bool()> &)
{
    ElevatedRun run;
    run.error = QStringLiteral("not available on this system");
    return run;
}
