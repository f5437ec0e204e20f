// The window program's command line: arguments separated by zero bytes. parse_options ends
// the process on a command line it refuses, which would end the fuzzer too, so only those a
// parser with the same options accepts reach it; what it then sets must follow the switches.
#include "fuzzsupport.h"
#include "startup/options.h"

#include <QCommandLineParser>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList arguments = command_line(QStringLiteral("velkora-upgrade"),
                                               reinterpret_cast<const char *>(data), size);
    QCommandLineParser check;
    check.addOptions(
        { QCommandLineOption(QStringList { QStringLiteral("s"), QStringLiteral("use-simulator") }),
          QCommandLineOption(
              QStringList { QStringLiteral("S"), QStringLiteral("no-use-simulator") }),
          QCommandLineOption(
              QStringList { QStringLiteral("l"), QStringLiteral("use-log-window") }) });
    if (!check.parse(arguments))
        return 0;
    use_log_window = false;
    const Switches switches = parse_options(arguments);
    // -S wins over -s.
    const bool expected = check.isSet(QStringLiteral("s")) && !check.isSet(QStringLiteral("S"));
    if (switches.use_simulator != expected
        || switches.use_log_window != check.isSet(QStringLiteral("l"))
        || use_log_window != switches.use_log_window)
        abort();
    return 0;
}
