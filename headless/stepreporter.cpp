#include "headless/stepreporter.h"

#include "device/handoverlocker.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>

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
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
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
