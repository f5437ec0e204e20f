#include "info/productcatalogue.h"

#include <QRegularExpression>

namespace {
constexpr quint8 unknown_id = 254;
}

// Rows and product_catalogue_size change together: with too few rows the remaining entries would
// be zero-filled, with null strings.
const ProductTypeEntry product_catalogue[product_catalogue_size] = {
    { 0, "invalid", "Invalid", "N/A", "N/A" },
    { 255, "undefined", "Undefined", "?", "?" },
    { 3, "ORVN", "Orvane", "Halo-6", "Halo-6 Relay" },
    { 4, "TELM", "Telmor", "Halo-7", "Velkora Halo-7" },
    { 43, "BRAX", "Braxil", "K7", "K7 Relay" },
    { 11, "K7W", "K7w", "K7 Works", "K7 Works" },
    { 132, "SOLK", "Solkin", "V3S", "Velkora V3 & V3S" },
    { 30, "FYRN", "Fyrna", "V30", "Velkora V30" },
    { 36, "QORA", "Qoran", "V4", "Velkora V4" },
    { 140, "DUVE", "Duvelin", "M20 or M20S", "Velkora M20S & M20 series" },
    { unknown_id, "unknown", "Unknown", "unknown", "unknown" },
};

namespace {

const ProductTypeEntry *find_entry(quint8 id)
{
    for (const ProductTypeEntry &entry : product_catalogue)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

} // namespace

quint8 listed_type(quint8 id)
{
    return find_entry(id) ? id : unknown_id;
}

bool is_defined_type(quint8 type)
{
    // 254 passes here; is_known_type is what excludes it.
    return type != 0 && type != 255;
}

bool is_known_type(quint8 type)
{
    return is_defined_type(type) && type != unknown_id;
}

QString type_code_of(quint8 id)
{
    const ProductTypeEntry *entry = find_entry(id);
    return entry ? QString::fromUtf8(entry->type_code) : QStringLiteral("impossible type");
}

QString short_name_of(quint8 id)
{
    const ProductTypeEntry *entry = find_entry(id);
    return entry ? QString::fromUtf8(entry->short_name) : QString();
}

QString long_name_of(quint8 id)
{
    const ProductTypeEntry *entry = find_entry(id);
    return entry ? QString::fromUtf8(entry->long_name) : QString();
}

int type_of_code(const QString &code)
{
    // An empty code gives 0, the invalid type, while a code that matches no row gives 254.
    if (code.isEmpty())
        return 0;
    for (const ProductTypeEntry &entry : product_catalogue)
        if (code == QLatin1String(entry.type_code))
            return entry.id;
    return unknown_id;
}

ProductInfo ProductInfo::from_word(quint32 word)
{
    ProductInfo info;
    // For example, 0xffffffc8 has the low byte 200, which no row lists, so raw_type is 200 and
    // type is 254.
    info.raw_type = qint32(word & 0xff);
    info.type = listed_type(quint8(word & 0xff));
    info.b1 = quint8((word >> 8) & 0xff);
    info.b2 = quint8((word >> 16) & 0xff);
    info.b3 = quint8((word >> 24) & 0xff);
    return info;
}

QString ProductInfo::text() const
{
    QString out = QStringLiteral("ProductInfo: %1 (%2)").arg(type_code_of(type)).arg(int(type));
    // The bytes are added only when they say more than the type: 0xffffff2b gives just "BRAX
    // (43)", while 0xffffffc8 ends in [c8 ff ff ff].
    if (type == unknown_id || b1 != 0xff || b2 != 0xff || b3 != 0xff) {
        const auto hex
            = [](int value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')); };
        out += QStringLiteral(" [%1 %2 %3 %4]").arg(hex(raw_type), hex(b1), hex(b2), hex(b3));
    }
    return out;
}

QString with_article(const QString &name)
{
    const QString word = name.section(QRegularExpression(QStringLiteral("[\\s-]")), 0, 0);
    if (word.isEmpty())
        return name;
    const QChar first = word.at(0).toUpper();
    // A code is spoken letter by letter ("em twenty"), a word as it is written ("Orvane").
    const bool code = word.contains(QRegularExpression(QStringLiteral("\\d")))
        || (word.size() > 1 && word == word.toUpper());
    const bool vowel_sound = code ? QStringLiteral("AEFHILMNORSX8").contains(first)
            || word.startsWith(QLatin1String("11")) || word.startsWith(QLatin1String("18"))
                                  : QStringLiteral("AEIOU").contains(first);
    return (vowel_sound ? QStringLiteral("an ") : QStringLiteral("a ")) + name;
}
