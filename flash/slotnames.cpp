#include "flash/slotnames.h"

#include "flash/inputfile.h"

#include <QRegularExpression>

namespace {

bool has_control_character(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

bool SlotNames::load(const QString &path, QString *error)
{
    QByteArray text;
    if (!input_file::read(path, QStringLiteral("the slot names in"), input_file::text_cap, &text,
                          error))
        return false;
    QString why;
    if (!parse(text, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

bool SlotNames::parse(const QByteArray &text, QString *error)
{
    // As dfu-util writes a path: bus, then the port numbers from the root hub.
    static const QRegularExpression line_form(
        QStringLiteral("^([0-9]{1,3}-[0-9]{1,3}(?:\\.[0-9]{1,3}){0,6})\\s+(\\S.*)$"));
    static const QRegularExpression port_form(QStringLiteral("^[0-9]+-[0-9]+(?:\\.[0-9]+)*$"));
    // A NUL would cut a label short wherever it is passed on as a C string.
    const int nul_line = input_file::line_with_nul(text);
    if (nul_line > 0) {
        *error = QStringLiteral("line %1: holds a NUL byte").arg(nul_line);
        return false;
    }
    QHash<QString, QString> labels;
    QHash<QString, QString> ports;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        const auto fail = [&](const QString &why) {
            *error = QStringLiteral("line %1: %2").arg(i + 1).arg(why);
            return false;
        };
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch match = line_form.match(line);
        if (!match.hasMatch())
            return fail(QStringLiteral("expected a USB port path and a label, as in "
                                       "'1-2.3 slot 3', not '%1'")
                            .arg(line));
        const QString port = match.captured(1);
        const QString label = match.captured(2);
        if (has_control_character(label))
            return fail(QStringLiteral("the label of %1 holds a control character").arg(port));
        if (labels.contains(port))
            return fail(QStringLiteral("%1 is named twice").arg(port));
        // A port the file does not name keeps its path as its label, and commands name a slot
        // by either: another port's path as a label would name two slots.
        if (label != port && port_form.match(label).hasMatch())
            return fail(QStringLiteral("the label of %1 is another slot's port path, '%2'")
                            .arg(port, label));
        // Two slots with one label could not be told apart on the fixture.
        if (ports.contains(label))
            return fail(QStringLiteral("'%1' already names %2").arg(label, ports.value(label)));
        labels.insert(port, label);
        ports.insert(label, port);
    }
    m_labels = labels;
    return true;
}

QString SlotNames::label(const QString &port_path) const
{
    return m_labels.value(port_path, port_path);
}
