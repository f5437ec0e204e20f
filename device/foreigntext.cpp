/*
 * Replaces control and format characters with hexadecimal escapes, one QChar at a time. The
 * escaping and the question whether a text holds such characters share one test, so their answers
 * agree.
 */
#include "device/foreigntext.h"

namespace {

bool needs_escape(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

QString escape(const QString &text, bool keep_line_feeds)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (!needs_escape(c)
            || (keep_line_feeds && (c == QLatin1Char('\n') || c == QLatin1Char('\t')))) {
            shown += c;
            continue;
        }
        const ushort code = c.unicode();
        shown += code <= 0xff ? QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'))
                              : QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
    }
    return shown;
}

} // namespace

QString escaped_text(const QString &text)
{
    return escape(text, false);
}

QString escaped_lines(const QString &text)
{
    return escape(text, true);
}

// A line feed or a tab counts here too, although escaped_lines keeps both.
bool holds_control_characters(const QString &text)
{
    for (const QChar c : text) {
        if (needs_escape(c))
            return true;
    }
    return false;
}
