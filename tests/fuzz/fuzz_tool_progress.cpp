// The device tool's standard output as the progress reader gets it: in chunks of any size.
// The first byte sets the chunk size; however the bytes are cut, the reports must be the same
// as for the whole output at once, each a known step with a percentage from 0 to 100, and
// never the same report twice in a row.
#include "device/toolprogress.h"
#include "fuzzsupport.h"

#include <QList>
#include <QPair>

#include <cstdint>
#include <cstdlib>

namespace {

using Reports = QList<QPair<QString, int>>;

Reports read(const QByteArray &output, int chunk_size)
{
    Reports reports;
    ToolProgress progress([&reports](const QString &step, int percent) {
        reports.append({ step, percent });
    });
    for (int at = 0; at < output.size(); at += chunk_size)
        progress.feed(output.mid(at, chunk_size));
    return reports;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int chunk_size = data[0] % 32 + 1;
    const QByteArray output(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const Reports whole = read(output, qMax(1, output.size()));
    if (read(output, chunk_size) != whole)
        abort();
    for (int i = 0; i < whole.size(); ++i) {
        const QString &step = whole.at(i).first;
        if (step != QLatin1String("Erase") && step != QLatin1String("Download")
            && step != QLatin1String("Upload"))
            abort();
        if (whole.at(i).second < 0 || whole.at(i).second > 100)
            abort();
        if (i > 0 && whole.at(i) == whole.at(i - 1))
            abort();
    }
    return 0;
}
