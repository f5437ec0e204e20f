// What is kept of the device tool's output: all of a normal run's, and of one that prints
// without end only what its readers look for, the beginning and the last lines, in bounded
// memory.

#include "device/keptoutput.h"

#include <QtTest>

namespace {

const QByteArray product_line = "Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, "
                                "path=\"1-2\", alt=0, name=\"@Internal Flash\", serial=\"ABC\"\n";

QByteArray lines_of(const QByteArray &line, int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// The largest a kept text can be, beside its marker lines.
constexpr int bound = KeptOutput::head_limit + KeptOutput::tail_limit
    + KeptOutput::wanted_lines_limit * KeptOutput::line_limit + 64 * 1024;

} // namespace

class tst_KeptOutput : public QObject {
    Q_OBJECT

private slots:
    void normalOutputKeptWhole_data();
    void normalOutputKeptWhole();
    void endlessOutputKeepsWhatIsRead();
    void wantedLinesAreBounded();
    void overlongLineKeepsItsEnds();
    void nothingAfterAZeroByte();
};

void tst_KeptOutput::normalOutputKeptWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("piece");
    const QByteArray listing = "dfu-util 0.9\n\nCopyright ...\n\n" + lines_of(product_line, 4);
    QTest::newRow("listing in one piece") << listing << int(listing.size());
    QTest::newRow("listing byte by byte") << listing << 1;
    QTest::newRow("progress without line end")
        << QByteArray("\rDownload\t[==    ]  40%   4096 bytes\rDownload\t[====  ]  60%") << 7;
    QTest::newRow("up to the head's limit")
        << lines_of(QByteArray(1023, 'x') + '\n', KeptOutput::head_limit / 1024) << 4096;
}

void tst_KeptOutput::normalOutputKeptWhole()
{
    QFETCH(QByteArray, text);
    QFETCH(int, piece);
    KeptOutput kept;
    for (int at = 0; at < text.size(); at += piece)
        kept.feed(text.mid(at, piece));
    QCOMPARE(kept.text(), text);
    QCOMPARE(kept.left_out(), 0);
}

void tst_KeptOutput::endlessOutputKeepsWhatIsRead()
{
    // 30 MB of other text around the device's four lines, and a last line for the log.
    const QByteArray noise = lines_of(
        "Found DFU: [1d50:6017] ver=0100, another device\n" + QByteArray(50, '-') + '\n', 1024);
    KeptOutput kept;
    for (int i = 0; i < 300; ++i)
        kept.feed(noise);
    kept.feed(lines_of(product_line, 4));
    for (int i = 0; i < 300; ++i)
        kept.feed(noise);
    kept.feed("the last line\n");

    const QByteArray text = kept.text();
    QVERIFY2(text.size() < bound, QByteArray::number(text.size()).constData());
    QVERIFY(kept.left_out() > 29 * 1000 * 1000);
    QCOMPARE(text.count(product_line), 4);
    QVERIFY(text.startsWith("Found DFU: [1d50:6017]"));
    QVERIFY(text.endsWith("-\nthe last line\n"));
    QVERIFY(text.contains(" bytes left out ...]\n"));
}

void tst_KeptOutput::wantedLinesAreBounded()
{
    KeptOutput kept;
    for (int i = 0; i < 200; ++i)
        kept.feed(lines_of(product_line, 1000));
    const QByteArray text = kept.text();
    QVERIFY(text.size() < bound);
    // The head's and the wanted lines', and those of the last lines.
    QVERIFY(text.count(product_line) >= KeptOutput::wanted_lines_limit);
    QVERIFY(text.count(product_line) < 200 * 1000);
}

void tst_KeptOutput::overlongLineKeepsItsEnds()
{
    KeptOutput kept;
    kept.feed("Found DFU: [0483:df11] ver=2200, serial=\"");
    for (int i = 0; i < 1000; ++i)
        kept.feed(QByteArray(10 * 1024, 'A'));
    kept.feed("\"\nnext\n");
    const QByteArray text = kept.text();
    QVERIFY(text.size() < KeptOutput::line_limit + 100);
    QVERIFY(text.startsWith("Found DFU: [0483:df11] ver=2200, serial=\"AAA"));
    QVERIFY(text.contains(" bytes left out ...]\nAAA"));
    QVERIFY(text.endsWith("AAA\"\nnext\n"));
}

void tst_KeptOutput::nothingAfterAZeroByte()
{
    KeptOutput kept;
    kept.feed(QByteArray("before", 6) + '\0' + "after");
    for (int i = 0; i < 100; ++i)
        kept.feed(QByteArray(1024 * 1024, 'z'));
    QCOMPARE(kept.text(), QByteArray("before", 6) + '\0');
}

QTEST_GUILESS_MAIN(tst_KeptOutput)
#include "tst_keptoutput.moc"
