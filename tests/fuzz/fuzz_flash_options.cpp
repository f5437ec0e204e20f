// velkora-flash's command line: arguments separated by zero bytes. Whatever it is, the parser
// ends in one action, and a run only with values in range. The help text needs the
// application object, as in the program.
#include "flash/flashoptions.h"
#include "fuzzsupport.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    silence_messages();
    static QCoreApplication app(*argc, *argv);
    return 0;
}

namespace {

// The records' texts reach CSV lines and terminals: none may hold a control character.
bool printable(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FlashOptions options = parse_flash_options(
        command_line(QStringLiteral("velkora-flash"), reinterpret_cast<const char *>(data), size));
    switch (options.action) {
    case FlashOptions::Action::usage_error:
        if (options.error.isEmpty())
            abort();
        break;
    case FlashOptions::Action::help:
        if (!options.help_text.contains(QLatin1String("--station")))
            abort();
        break;
    case FlashOptions::Action::version:
        break;
    case FlashOptions::Action::run:
        if (options.timeout_ms < 0 || options.timeout_ms > 86400000 || options.slot_count < 1
            || options.slot_count > 64 || options.station_name.isEmpty()
            || (options.csv && options.record_path.isEmpty())
            || (options.station && options.record_path.isEmpty())
            || !printable(options.operator_name) || !printable(options.work_order)
            || !printable(options.lot))
            abort();
        break;
    default:
        abort();
    }
    return 0;
}
