#include "info/revisionorder.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

struct Version {
    QList<qulonglong> numbers;
    QStringList pre_release;
    bool valid = false;
};

bool all_digits(const QString &part)
{
    if (part.isEmpty())
        return false;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

Version parsed(const QString &revision)
{
    static const QRegularExpression identifier(QStringLiteral("^[0-9A-Za-z]+$"));
    Version version;
    const int dash = revision.indexOf(QLatin1Char('-'));
    const QString release = dash < 0 ? revision : revision.left(dash);
    for (const QString &part : release.split(QLatin1Char('.'))) {
        bool fits = false;
        const qulonglong value = part.toULongLong(&fits);
        // At most 18 digits: a number that does not fit is no version number we can order.
        if (!all_digits(part) || !fits || part.size() > 18)
            return {};
        version.numbers << value;
    }
    if (dash >= 0) {
        version.pre_release = revision.mid(dash + 1).split(QLatin1Char('.'));
        for (const QString &part : qAsConst(version.pre_release)) {
            if (!identifier.match(part).hasMatch())
                return {};
        }
    }
    version.valid = true;
    return version;
}

int compared(qulonglong a, qulonglong b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

int compared_pre_release(const QStringList &a, const QStringList &b)
{
    // A release stands above its pre-releases.
    if (a.isEmpty() || b.isEmpty())
        return compared(a.isEmpty() ? 1 : 0, b.isEmpty() ? 1 : 0);
    for (int i = 0; i < qMin(a.size(), b.size()); ++i) {
        const bool a_number = all_digits(a.at(i));
        const bool b_number = all_digits(b.at(i));
        int order = 0;
        if (a_number && b_number)
            order = compared(a.at(i).toULongLong(), b.at(i).toULongLong());
        else if (a_number != b_number)
            order = a_number ? -1 : 1;
        else
            order = a.at(i).compare(b.at(i));
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return compared(a.size(), b.size());
}

} // namespace

RevisionOrder compare_revisions(const QString &first, const QString &second)
{
    if (first == second)
        return RevisionOrder::equal;
    if (first.isEmpty() || second.isEmpty())
        return first.isEmpty() ? RevisionOrder::older : RevisionOrder::newer;
    const Version a = parsed(first);
    const Version b = parsed(second);
    if (!a.valid || !b.valid)
        return RevisionOrder::incomparable;
    int order = 0;
    for (int i = 0; order == 0 && i < qMax(a.numbers.size(), b.numbers.size()); ++i)
        order = compared(a.numbers.value(i), b.numbers.value(i));
    if (order == 0)
        order = compared_pre_release(a.pre_release, b.pre_release);
    return order < 0 ? RevisionOrder::older
        : order > 0  ? RevisionOrder::newer
                     : RevisionOrder::equal;
}

QString name_of(RevisionOrder order)
{
    switch (order) {
    case RevisionOrder::older:
        return QStringLiteral("older");
    case RevisionOrder::equal:
        return QStringLiteral("equal");
    case RevisionOrder::newer:
        return QStringLiteral("newer");
    case RevisionOrder::incomparable:
        return QStringLiteral("incomparable");
    }
    return QString();
}
