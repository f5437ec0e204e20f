#pragma once
// One run of velkora-flash for its tests: the program as a child process in an AppRun (its own
// temporary directory, emulator and simulator state, output and error stream in files), with
// the emulated bootloader's libusb on LD_LIBRARY_PATH for it and the dfu-util it starts. In the
// version matrix it is a test build of the program that runs the dfu-util under test.

#include "device/simulator.h"
#include "support/apprun.h"
#include "support/dfuutil.h"
#include "support/files.h"
#include "support/logrecorder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

class FlashRun : public AppRun {
public:
    static QString flashPath()
    {
        return dfu_util_under_test().resources.isEmpty()
            ? QStringLiteral(TEST_BINARY_DIR "/velkora-flash")
            : QStringLiteral(TEST_BINARY_DIR "/appdriver/velkora-flash-shadowed");
    }

    FlashRun()
    {
        setEnv(QStringLiteral("LD_LIBRARY_PATH"), emulatorLibraryDir());
        // Each run is a machine of its own: runs of parallel tests never meet at one lock.
        setEnv(QStringLiteral("VELKORA_TEST_MACHINE_LOCK"), machineLock());
        if (!dfu_util_under_test().resources.isEmpty())
            setEnv(QStringLiteral("VELKORA_APPDRIVER_RESOURCES"), dfu_util_under_test().resources);
    }

    // The name of this run's machine lock (a build with tests lets each run have its own).
    QString machineLock() const { return QStringLiteral("velkora-test-") + filePath(QString()); }

    static QString simulatorImage(const QString &name)
    {
        return simulator::simulator_directory() + QStringLiteral("/images/") + name
            + QStringLiteral(".bin");
    }
    // Everything the program wrote on its standard output so far.
    QString outputText() const
    {
        return QString::fromUtf8(read_file(filePath(QStringLiteral("stdout.txt"))));
    }

    // One emulated device per serial number, at ports 1-2.1, 1-2.2, ..., each a product-132
    // unit with the older firmware.
    bool prepareDevices(const QStringList &serials)
    {
        for (int i = 0; i < serials.size(); ++i) {
            const QStringList create = i == 0
                ? QStringList { QStringLiteral("init"), serials.at(i) }
                : QStringList { QStringLiteral("add"), serials.at(i) };
            if (ctl(create) != 0 || device(i + 1, QStringLiteral("write-otp @otp_132")) != 0
                || device(i + 1, QStringLiteral("write-flash @fw_older")) != 0)
                return false;
        }
        return true;
    }
    // usbemu-ctl for one device; "@name" stands for the simulator's image of that name.
    int device(int number, const QString &command)
    {
        QStringList arguments = { QStringLiteral("--device"), QString::number(number) };
        for (const QString &word : command.split(QLatin1Char(' ')))
            arguments << (word.startsWith(QLatin1Char('@')) ? simulatorImage(word.mid(1)) : word);
        return ctl(arguments);
    }
    // Whether the device's flash begins with these bytes.
    bool flashHolds(int number, const QByteArray &bytes)
    {
        const QString copy = filePath(QStringLiteral("flash-%1.bin").arg(number));
        return device(number, QStringLiteral("read-flash %1 %2").arg(copy).arg(bytes.size())) == 0
            && read_file(copy) == bytes;
    }

    bool start(const QStringList &arguments) { return startProgram(flashPath(), arguments); }
    // Runs to the end; the exit status, or -1 when it did not end in time or crashed.
    int run(const QStringList &arguments, int timeout_ms = 60000)
    {
        if (!start(arguments) || !waitForEnd(timeout_ms) || !exitedNormally())
            return -1;
        return exitCode();
    }

    // Starts the run with device 1 at realistic timing, sends the signal a second after the
    // marker of the write is on standard output, and waits for the end: empty when the run then
    // ended cleanly as interrupted, else what went wrong.
    QString stopDuringWrite(const QStringList &arguments, const QString &marker, int signal)
    {
        if (device(1, QStringLiteral("timing realistic")) != 0 || !start(arguments))
            return QStringLiteral("not started");
        if (!waitFor([&] { return outputText().contains(marker); }, 60000)
            || !waitForToolProcess(5000, QStringLiteral("-D")))
            return QStringLiteral("no write seen");
        // Well into the write, which takes seconds.
        QThread::msleep(1000);
        sendSignal(signal);
        if (!waitForEnd(60000))
            return QStringLiteral("no end");
        return cleanEndProblem(130);
    }

    QStringList outputLines() const
    {
        return outputText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Standard output as JSON objects; an empty object for a line that is not one.
    QList<QJsonObject> jsonLines() const { return objects(outputLines()); }
    QList<QJsonObject> records(const QString &name) const
    {
        return objects(QString::fromUtf8(read_file(filePath(name)))
                           .split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    }
    // The log's "Start" lines of the device tool whose arguments contain the text.
    // The log's lines (-v) without the time and port each begins with.
    QStringList logLines() const
    {
        static const QRegularExpression prefix(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (\\d+-[\\d.]+: )?"));
        QStringList lines;
        for (QString line : errorLines())
            lines << line.remove(prefix);
        return lines;
    }
    QStringList toolStarts(const QString &text) const
    {
        QStringList found;
        for (const QString &line : logLines()) {
            if (line.startsWith(QLatin1String("Start ")) && line.contains(text))
                found << line;
        }
        return found;
    }

    static QList<QJsonObject> objects(const QStringList &lines)
    {
        QList<QJsonObject> result;
        for (const QString &line : lines)
            result << QJsonDocument::fromJson(line.toUtf8()).object();
        return result;
    }
};
