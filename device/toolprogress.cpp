#include "device/toolprogress.h"

#include <QRegularExpression>

namespace {

constexpr int max_segment = 256;

} // namespace

void ToolProgress::feed(const QByteArray &chunk)
{
    for (char c : chunk) {
        if (c == '\r' || c == '\n') {
            m_segment.clear();
            continue;
        }
        // An update is a few dozen characters: a longer run is no bar and is not kept.
        if (m_segment.size() >= max_segment)
            continue;
        m_segment += c;
        // An update is complete with its byte count; it is reported at once rather than when
        // the next one begins.
        if (c == 's' && m_segment.endsWith(" bytes"))
            parse_segment();
    }
}

void ToolProgress::parse_segment()
{
    static const QRegularExpression bar(
        QStringLiteral("^(Erase|Download|Upload)\\s*\\t\\[[= ]*\\]\\s*(\\d{1,3})%\\s+\\d+ bytes$"));
    const QRegularExpressionMatch match = bar.match(QString::fromLatin1(m_segment));
    if (!match.hasMatch())
        return;
    const QString step = match.captured(1);
    const int percent = qMin(match.captured(2).toInt(), 100);
    if (step == m_last_step && percent == m_last_percent)
        return;
    m_last_step = step;
    m_last_percent = percent;
    if (m_report)
        m_report(step, percent);
}
