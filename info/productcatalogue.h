#pragma once
// The compiled-in product catalogue and the product word of device and firmware records.

#include <QString>
#include <QtGlobal>

struct ProductTypeEntry {
    quint8 id;
    const char *type_code;
    const char *code_name;
    const char *short_name;
    const char *long_name;
};

// The catalogue rows in their fixed order; ids and type codes are unique.
constexpr int product_catalogue_size = 11;
extern const ProductTypeEntry product_catalogue[product_catalogue_size];

quint8 listed_type(quint8 id);
bool is_defined_type(quint8 type);
bool is_known_type(quint8 type);
QString type_code_of(quint8 id);
QString short_name_of(quint8 id);
QString long_name_of(quint8 id);
// The name with the article a reader says before it: "a V3S", "an M20 or M20S", "a Halo-6".
QString with_article(const QString &name);
int type_of_code(const QString &code);

struct ProductInfo {
    quint8 type = 0;
    quint8 b1 = 0xff;
    quint8 b2 = 0xff;
    quint8 b3 = 0xff;
    qint32 raw_type = 0;

    static ProductInfo from_word(quint32 word);
    QString text() const;
};
