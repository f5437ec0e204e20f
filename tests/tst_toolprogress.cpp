// The device tool's progress bars, read from its standard output in whatever pieces it arrives.

#include "device/toolprogress.h"

#include <QtTest>

// Each row feeds its chunks in order to one ToolProgress and writes every report down as "step
// percent". The whole list is compared, so an extra or repeated report fails a row just as a
// missing one does.
class tst_ToolProgress : public QObject {
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
};

void tst_ToolProgress::reports_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QStringList>("expected");

    const QByteArray erase0 = "\rErase   \t[                         ]   0%            0 bytes";
    const QByteArray erase100 = "\rErase   \t[=========================] 100%       307200 bytes"
                                "\nErase    done.\n";
    const QByteArray down40 = "\rDownload\t[==========               ]  40%       122880 bytes";
    const QByteArray down100 = "\rDownload\t[=========================] 100%       307200 bytes"
                               "\nDownload done.\nFile downloaded successfully\n";
    QTest::newRow("write, 0.11") << QByteArrayList {
        "Opening DFU capable USB device...\n", erase0, erase100, down40, down100
    } << QStringList { "Erase 0", "Erase 100", "Download 40", "Download 100" };
    // The cuts fall inside the step's name, the bar and the byte count: "4915" and "2 bytes" join
    // to 49152 bytes. Download 16 is reported once, and the next bar starts in the same chunk that
    // ends this one.
    QTest::newRow("updates split anywhere")
        << QByteArrayList { "\rDown", "load\t[====  ", "      ]  16%        4915", "2 bytes\rUp",
                            "load\t[=] 100%   2048 bytes\n" }
        << QStringList { "Download 16", "Upload 100" };
    // Text after the byte count neither hides the bar nor adds a report.
    QTest::newRow("failed bar") << QByteArrayList { down40 + " failed!\n" }
                                << QStringList { "Download 40" };
    // The same step and percent again gives no second report. "40% and more" has no byte count
    // after the percent, so it is no bar.
    QTest::newRow("repeats and other text")
        << QByteArrayList { down40, down40, "\rDownload\t[==] 40% and more",
                            "Erasing page size 16384 at address 0x08000000\n" }
        << QStringList { "Download 40" };
    // A mebibyte without a carriage return or line feed must not keep the bar after it from being
    // found.
    QTest::newRow("after a long run without a line end")
        << QByteArrayList { QByteArray(1024 * 1024, 's') + " bytes", down40 }
        << QStringList { "Download 40" };
}

void tst_ToolProgress::reports()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QStringList, expected);
    QStringList reported;
    ToolProgress progress([&reported](const QString &step, int percent) {
        reported << QStringLiteral("%1 %2").arg(step).arg(percent);
    });
    for (const QByteArray &chunk : chunks)
        progress.feed(chunk);
    QCOMPARE(reported, expected);
}

QTEST_GUILESS_MAIN(tst_ToolProgress)
#include "tst_toolprogress.moc"
