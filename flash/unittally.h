#pragma once
// A station's units, as against its attempts: a unit is its serial number with its product, and
// each record is one attempt of it (a retry, or the unit plugged in again). Its first judged
// attempt (anything but interrupted) makes the first-pass yield, its last one the final yield.

#include <QHash>
#include <QMetaType>
#include <QString>

struct UnitRecord;

class UnitTally {
public:
    void add(const UnitRecord &record);

    int units() const { return int(m_units.size()); }
    int attempts() const { return m_attempts; }
    // Units with a judged attempt, those whose first one passed, and those whose last one did.
    int judged() const;
    int first_passed() const;
    int finally_passed() const;
    // In percent of the judged units; negative when none was judged.
    double first_pass_percent() const;
    double final_percent() const;
    // "3 units, 5 attempts: first pass 33.3%, final 100.0%" ("-" for a yield not known yet).
    QString text() const;

private:
    struct Unit {
        // PASS or FAIL of its first and its last judged attempt; empty before one.
        QString first;
        QString last;
    };
    QString key_of(const UnitRecord &record);

    QHash<QString, Unit> m_units;
    // The product type each serial number was identified as: an attempt that could not read
    // the OTP belongs to the same unit.
    QHash<QString, int> m_products;
    int m_attempts = 0;
};

Q_DECLARE_METATYPE(UnitTally)
