/*
 * Turns the percentage of one bar into a share of the whole run, remembering whether an erase bar
 * came before the download.
 */
#include "engine/progressmapping.h"

ProgressMapping::Point ProgressMapping::map(const QString &bar, int percent)
{
    const QString name = bar.toLower();
    if (name == QLatin1String("erase")) {
        // Never cleared, so each write needs a new object; otherwise a download without an erase
        // bar would start at 50.
        m_erase_seen = true;
        return { QStringLiteral("erasing"), percent, percent / 2 };
    }
    // After an erase, a download at 40 percent gives 50 + 20 = 70; without one the share is 40.
    if (name == QLatin1String("download"))
        return { QStringLiteral("writing"), percent, m_erase_seen ? 50 + percent / 2 : percent };
    return { QStringLiteral("reading back"), percent, percent };
}
