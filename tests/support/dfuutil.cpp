/*
 * Settles once which dfu-util the tests run and derives from its version the texts and exit status
 * to expect. find_under_test() runs on the first dfu_util_under_test() call, and every later call
 * returns the same object. Versions are compared segment by segment as numbers, so 0.9 comes
 * before 0.10, which a string comparison would reverse.
 */
#include "support/dfuutil.h"

#include <QFile>
#include <QStringList>
#include <QVersionNumber>

namespace {

DfuUtilUnderTest find_under_test()
{
    DfuUtilUnderTest tool;
    tool.version = qEnvironmentVariable("VELKORA_TEST_DFU_UTIL");
    if (tool.version.isEmpty()) {
        tool.version = QStringLiteral(TEST_EMBEDDED_DFU_UTIL_VERSION);
        tool.executable = QStringLiteral(TEST_EMBEDDED_DFU_UTIL);
        return tool;
    }
    tool.executable = QStringLiteral(TEST_BINARY_DIR "/dfu-util-%1/src/dfu-util").arg(tool.version);
    tool.resources
        = QStringLiteral(TEST_BINARY_DIR "/tests/dfuutil/dfu-util-%1.rcc").arg(tool.version);
    // Both paths are checked before returning, so problem can name two missing files in one text.
    for (const QString &path : { tool.executable, tool.resources }) {
        if (!QFile::exists(path))
            tool.problem
                += QStringLiteral("dfu-util %1 is not built: no %2. ").arg(tool.version, path);
    }
    return tool;
}

QVersionNumber number(const DfuUtilUnderTest &tool)
{
    return QVersionNumber::fromString(tool.version);
}

} // namespace

const DfuUtilUnderTest &dfu_util_under_test()
{
    static const DfuUtilUnderTest tool = find_under_test();
    return tool;
}

QString DfuUtilUnderTest::accessDenied(int devnum) const
{
    const QString line = QStringLiteral("Cannot open DFU device 0483:df11");
    if (number(*this) < QVersionNumber(0, 11))
        return line;
    // For devnum 7 the line ends "0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)".
    return line + QStringLiteral(" found on devnum %1 (LIBUSB_ERROR_ACCESS)").arg(devnum);
}

QString DfuUtilUnderTest::busy() const
{
    const QString line = QStringLiteral("Cannot claim interface");
    if (number(*this) < QVersionNumber(0, 10))
        return line;
    return line + QStringLiteral(" - LIBUSB_ERROR_BUSY");
}

bool DfuUtilUnderTest::hasEraseBar() const
{
    return number(*this) >= QVersionNumber(0, 10);
}

int DfuUtilUnderTest::failedUploadStatus() const
{
    // An exact match, not an order: 0.9 and 0.11 both give 74, only 0.10 gives 1.
    return number(*this) == QVersionNumber(0, 10) ? 1 : 74;
}

QString DfuUtilUnderTest::executionTestLog() const
{
    // The program expects 0.9's text and logs any other in full.
    if (number(*this) == QVersionNumber(0, 9))
        return QStringLiteral(
            "Result of execution test: status was ok and output: \"as expected\"");
    // The text holds a backslash and an n, not a line break, and leaves the quote open, so it is
    // only the beginning of the logged output.
    return QStringLiteral("Result of execution test: status was ok and output: \"dfu-util %1\\n")
        .arg(version);
}

bool has_tool_message(const QStringList &lines, const QString &message)
{
    for (const QString &line : lines) {
        // Matching at the end means 0.9's "Cannot claim interface" does not match a line that goes
        // on with " - LIBUSB_ERROR_BUSY".
        if (line.endsWith(QStringLiteral(": ") + message))
            return true;
    }
    return false;
}
