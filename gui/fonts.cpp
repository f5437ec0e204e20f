/*
 * Registers the embedded faces with Qt and makes the regular one the default font.
 * setDefaultFont() asks applicationFontFamily(), which loads on its first call and answers from
 * the two variables below afterwards.
 */
#include "gui/fonts.h"

#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace {
QString regularFamily;
bool fontsLoaded = false;
} // namespace

QString loadFont(const QString &path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0)
        qWarning() << "Unable to load font from " << path;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

QString applicationFontFamily()
{
    if (!fontsLoaded) {
        // Set before loading, so a failed load is not tried again and later calls return the same
        // empty name.
        fontsLoaded = true;
        regularFamily = loadFont(QStringLiteral(":resources/VelkoraSans-Regular.otf"));
        loadFont(QStringLiteral(":resources/VelkoraSans-Bold.otf"));
    }
    return regularFamily;
}

void setDefaultFont()
{
    const QString family = applicationFontFamily();
    if (family.isEmpty()) {
        qWarning() << "Unable to load/set the Velkora font as default";
        return;
    }
    QGuiApplication::setFont(QFont(family, 11, -1, false));
    qInfo() << "Load/set default font:" << family;
}
