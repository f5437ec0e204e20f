#include "headless/stepreporter.h"

#include <QDateTime>
#include <QJsonDocument>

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
        line = message.toUtf8();
    }
    line += '\n';
    // Whole lines, so that units served in parallel never mix theirs.
    QMutexLocker lock(&m_mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}
