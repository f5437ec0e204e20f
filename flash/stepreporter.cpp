#include "flash/stepreporter.h"

#include "flash/platformconsole.h"
#include "threads/handoverlocker.h"

#include <QDateTime>
#include <QJsonDocument>

#include <QByteArrayList>
#include <QSize>
#include <QStringList>

#include <cerrno>
#include <cstdio>

namespace {

// From the end of the last of these lines: back to the start of the first, and clear to the
// end of the screen.
QByteArray erase_lines(int count)
{
    QByteArray bytes("\r");
    if (count > 1)
        bytes += "\x1b[" + QByteArray::number(count - 1) + 'A';
    return bytes + "\x1b[J";
}

} // namespace

QString StepReporter::now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

void StepReporter::step(const QString &step, const QString &message, const QJsonObject &fields)
{
    if (m_style != Style::outcomes)
        print(step, message, fields);
}

void StepReporter::notice(const QString &step, const QString &message, const QJsonObject &fields)
{
    print(step, message, fields);
}

Outcome StepReporter::ended(Outcome outcome, const QString &reason)
{
    print(QStringLiteral("result"), QStringLiteral("%1: %2").arg(name_of(outcome), reason),
          { { QStringLiteral("outcome"), name_of(outcome) },
            { QStringLiteral("result"), result_text(outcome) },
            { QStringLiteral("exit_code"), exit_code_of(outcome) },
            { QStringLiteral("reason"), reason } });
    return outcome;
}

void StepReporter::progress(const QJsonObject &fields)
{
    if (m_style == Style::json)
        print(QStringLiteral("progress"), QString(), fields);
}

void StepReporter::print(const QString &step, const QString &message, const QJsonObject &fields)
{
    QByteArray line;
    if (m_style == Style::json) {
        QJsonObject object { { QStringLiteral("step"), step }, { QStringLiteral("time"), now() } };
        for (auto field = fields.begin(); field != fields.end(); ++field)
            object.insert(field.key(), field.value());
        if (!message.isEmpty())
            object.insert(QStringLiteral("message"), message);
        line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    } else {
        line = plain(message).toUtf8();
    }
    line += '\n';
    // Whole lines, so that units served in parallel never mix theirs.
    HandoverLocker lock(&m_mutex);
    if (m_reader_left)
        return;
    const QByteArray before = leave_in_place();
    write(before + line + m_in_place);
}

void StepReporter::show_in_place(const QString &text, InPlace mode)
{
    if (!m_terminal || m_style == Style::json)
        return;
    const QSize size = platform_console::terminal_size();
    QStringList shown = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    // The cursor cannot go up beyond the screen: a text taller than it loses lines before its
    // last one.
    if (shown.size() > size.height() - 1)
        shown = shown.mid(0, size.height() - 2) << shown.constLast();
    // Room is left at the end of each line for the "^C" a terminal echoes where the cursor
    // stands: were the line to wrap, erasing would miss its first line (a second header).
    QByteArrayList lines;
    for (const QString &line : shown)
        lines << plain(line).left(qMax(1, size.width() - 3)).toUtf8();
    HandoverLocker lock(&m_mutex);
    if (m_reader_left)
        return;
    QByteArray bytes = m_in_place_lines > 0 ? erase_lines(m_in_place_lines) : QByteArray();
    m_in_place = lines.join('\n');
    m_in_place_lines = int(lines.size());
    m_in_place_mode = mode;
    write(bytes + m_in_place);
}

QByteArray StepReporter::leave_in_place()
{
    if (m_in_place_lines == 0)
        return QByteArray();
    if (m_in_place_mode == InPlace::redrawn)
        return erase_lines(m_in_place_lines);
    m_in_place.clear();
    m_in_place_lines = 0;
    return QByteArray("\n");
}

void StepReporter::write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (std::fflush(stdout) != 0 && errno == EPIPE) {
        m_reader_left = true;
        std::clearerr(stdout);
        if (m_reader_left_react)
            m_reader_left_react();
    }
}

QString StepReporter::plain(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f
            || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}
