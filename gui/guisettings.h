#pragma once
// The layout and wording of the main window, read from a JSON file among the resources.

#include <QColor>
#include <QList>
#include <QString>
#include <QtGlobal>

class QJsonObject;

// One text of the settings file: placed over the background, or only fetched by id.
struct LabelInfo {
    QString id;
    qint32 x = -1;
    qint32 y = -1;
    qint32 size = -1;
    QString font;
    QString text;
    bool create = true;
    bool white = true;

    static LabelInfo fromJson(const QJsonObject &object);
    QString toString() const;
};

// One translucent ring drawn over a button of the product.
struct CircleInfo {
    QString name;
    qint32 centerX = 0;
    qint32 centerY = 0;
    qint32 radius = 0;
    qint32 penWidth = 0;
    QColor color;

    static CircleInfo fromJson(const QJsonObject &object);
    QString toString() const;
};

// The loaded settings file, completed at start-up with the embedded firmware's identity.
class GuiSettings {
public:
    GuiSettings() = default;
    // Throws the QString of read_whole_file when the file cannot be opened.
    explicit GuiSettings(const QString &path);

    const LabelInfo *findLabel(const QString &id) const;
    QString labelText(const QString &id) const;
    QString text() const;

    bool valid = false;
    QList<CircleInfo> circles;
    QList<LabelInfo> labels;
    quint8 productType = 0;
    QString firmwareRevision;
};
