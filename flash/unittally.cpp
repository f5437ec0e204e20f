#include "flash/unittally.h"

#include "records/unitrecord.h"

#include <cmath>

namespace {

double share_of(int part, int whole)
{
    return whole == 0 ? -1 : std::round(1000.0 * part / whole) / 10.0;
}

QString yield_percent_text(double value)
{
    return value < 0 ? QStringLiteral("-") : QString::number(value, 'f', 1) + QLatin1Char('%');
}

QString unit_key(const QString &serial, int product)
{
    return QStringLiteral("%1 %2").arg(product).arg(serial);
}

} // namespace

QString UnitTally::key_of(const UnitRecord &record)
{
    // A serial number that names no one chip cannot tell two units apart.
    if (record.serial.isEmpty() || record.serial == QLatin1String("UNKNOWN"))
        return QStringLiteral("record ") + record.record_id;
    if (record.otp_product_type < 0)
        return unit_key(record.serial, m_products.value(record.serial, -1));
    if (!m_products.contains(record.serial)) {
        m_products.insert(record.serial, record.otp_product_type);
        // Its earlier attempts did not learn the product: they were this unit's.
        const QString unknown = unit_key(record.serial, -1);
        if (m_units.contains(unknown))
            m_units.insert(unit_key(record.serial, record.otp_product_type), m_units.take(unknown));
    }
    return unit_key(record.serial, record.otp_product_type);
}

void UnitTally::add(const UnitRecord &record)
{
    ++m_attempts;
    Unit &unit = m_units[key_of(record)];
    if (record.outcome == Outcome::interrupted)
        return;
    unit.last = result_text(record.outcome);
    if (unit.first.isEmpty())
        unit.first = unit.last;
}

int UnitTally::judged() const
{
    int count = 0;
    for (const Unit &unit : m_units)
        count += unit.first.isEmpty() ? 0 : 1;
    return count;
}

int UnitTally::first_passed() const
{
    int count = 0;
    for (const Unit &unit : m_units)
        count += unit.first == QLatin1String("PASS") ? 1 : 0;
    return count;
}

int UnitTally::finally_passed() const
{
    int count = 0;
    for (const Unit &unit : m_units)
        count += unit.last == QLatin1String("PASS") ? 1 : 0;
    return count;
}

double UnitTally::first_pass_percent() const
{
    return share_of(first_passed(), judged());
}

double UnitTally::final_percent() const
{
    return share_of(finally_passed(), judged());
}

QString UnitTally::text() const
{
    return QStringLiteral("%1 unit%2, %3 attempt%4: first pass %5, final %6")
        .arg(units())
        .arg(units() == 1 ? QString() : QStringLiteral("s"))
        .arg(attempts())
        .arg(attempts() == 1 ? QString() : QStringLiteral("s"))
        .arg(yield_percent_text(first_pass_percent()), yield_percent_text(final_percent()));
}
