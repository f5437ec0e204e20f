// The settings file is read from a path, so every input is written to a file first.
#include "fuzzsupport.h"
#include "gui/guisettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {
QTemporaryDir *scratch = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    silence_messages();
    static QCoreApplication app(*argc, *argv);
    // Destroyed at exit, before the application object, which removes the directory.
    static QTemporaryDir dir;
    scratch = &dir;
    return dir.isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = scratch->filePath(QStringLiteral("settings_GUI.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();

    const GuiSettings settings(path);
    if (!settings.valid)
        abort();
    (void)settings.text();
    (void)settings.labelText(QStringLiteral("status_noDev"));
    return 0;
}
