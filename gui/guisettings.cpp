/*
 * Turns the JSON settings file into lists of labels and circles, in file order, and looks labels
 * up by id. The GuiSettings constructor parses the whole text and hands each array element to the
 * fromJson() of its type. Missing or mistyped values fall back to defaults rather than stopping
 * the load; only a file that cannot be opened does that.
 */
#include "gui/guisettings.h"

#include "device/workarea.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The toolkit's conversions with fixed fallbacks: a value of the wrong type reads as 0.
qint32 intOf(const QJsonValue &value)
{
    // toInt() takes whole numbers only, so 12.5 reads as 0 too.
    return value.toInt(0);
}

} // namespace

LabelInfo LabelInfo::fromJson(const QJsonObject &object)
{
    LabelInfo label;
    // Each key is tested first so that an absent one keeps the member's default: without "create"
    // the label is still created, while a "create" that is no boolean reads as false.
    if (object.contains(QLatin1String("id")))
        label.id = object.value(QLatin1String("id")).toString();
    if (object.contains(QLatin1String("position"))) {
        // A position that is no object reads as an empty one, which leaves x and y at -1.
        const QJsonObject position = object.value(QLatin1String("position")).toObject();
        if (position.contains(QLatin1String("x")))
            label.x = intOf(position.value(QLatin1String("x")));
        if (position.contains(QLatin1String("y")))
            label.y = intOf(position.value(QLatin1String("y")));
    }
    if (object.contains(QLatin1String("size")))
        label.size = intOf(object.value(QLatin1String("size")));
    if (object.contains(QLatin1String("font")))
        label.font = object.value(QLatin1String("font")).toString();
    if (object.contains(QLatin1String("create")))
        label.create = object.value(QLatin1String("create")).toBool(false);
    if (object.contains(QLatin1String("white")))
        label.white = object.value(QLatin1String("white")).toBool(false);
    if (object.contains(QLatin1String("text")))
        label.text = object.value(QLatin1String("text")).toString();
    return label;
}

// The braces hold only departures from the defaults: "{}" for a white, created label, "{not-white
// no-create}" when both are off. The single space appears only between the two words.
QString LabelInfo::toString() const
{
    // The multi-argument arg() substitutes in one pass, so "%1" inside a text stays as it is.
    return QStringLiteral("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id, QString::number(x), QString::number(y),
             white ? QString() : QStringLiteral("not-white"),
             (!white && !create) ? QStringLiteral(" ") : QString(),
             create ? QString() : QStringLiteral("no-create"), font, QString::number(size), text);
}

CircleInfo CircleInfo::fromJson(const QJsonObject &object)
{
    CircleInfo circle;
    circle.name = object.value(QLatin1String("name")).toString();
    // Needs no tests for absent keys, since the fallback 0 equals the members' defaults.
    const QJsonObject center = object.value(QLatin1String("center")).toObject();
    circle.centerX = intOf(center.value(QLatin1String("x")));
    circle.centerY = intOf(center.value(QLatin1String("y")));
    circle.radius = intOf(object.value(QLatin1String("radius")));
    circle.penWidth = intOf(object.value(QLatin1String("pen_width")));
    // QColor also reads "#AARRGGBB", whose first pair is the alpha that makes a ring translucent.
    circle.color = QColor(object.value(QLatin1String("color")).toString());
    return circle;
}

QString CircleInfo::toString() const
{
    return QStringLiteral("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(name, QString::number(centerX), QString::number(centerY), QString::number(radius),
             QString::number(penWidth), color.name(QColor::HexArgb));
}

GuiSettings::GuiSettings(const QString &path)
{
    // read_whole_file throws when the file cannot be opened; that ends loading here.
    const QString text = read_whole_file(path);
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();

    const QJsonArray circleArray = root.value(QLatin1String("circles")).toArray();
    for (const QJsonValue &value : circleArray)
        circles.append(CircleInfo::fromJson(value.toObject()));

    const QJsonArray labelArray = root.value(QLatin1String("labels")).toArray();
    for (const QJsonValue &value : labelArray)
        labels.append(LabelInfo::fromJson(value.toObject()));

    // Set last, so it says that the file was opened and gone through; absent arrays merely leave
    // the lists empty. text() prints the entries only when it is set.
    valid = true;
}

// Returns the first match when ids repeat, and null when there is none. The pointer leads into the
// labels list, so it must not be kept across a change to that list.
const LabelInfo *GuiSettings::findLabel(const QString &id) const
{
    for (const LabelInfo &label : labels) {
        if (label.id == id)
            return &label;
    }
    qWarning() << "No matching label with id" << id << "found";
    return nullptr;
}

// An absent label and one with an empty text give the same result; callers that must tell them
// apart need findLabel().
QString GuiSettings::labelText(const QString &id) const
{
    const LabelInfo *label = findLabel(id);
    return label ? label->text : QString();
}

QString GuiSettings::text() const
{
    QString result = QStringLiteral("GUI settings:\n");
    if (!valid)
        return result + QStringLiteral("\tInvalid\n");
    for (const CircleInfo &circle : circles)
        result += QLatin1Char('\t') + circle.toString() + QLatin1Char('\n');
    for (const LabelInfo &label : labels)
        result += QLatin1Char('\t') + label.toString() + QLatin1Char('\n');
    return result;
}
