/*
 * Checks the two firmware files in the payload directory against each other and against the
 * formats their readers expect. One test runs the external dfu-suffix tool on the container, so
 * that program must be on the PATH. The others read the bytes directly, and each test loads its
 * own copies, so they share no state and can run in any order.
 */
#include "support/files.h"

#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <QtTest>

// The generated payload: the DfuSe container is accepted by dfu-util's own suffix checker and
// holds the raw image unchanged.
class tst_Payload : public QObject {
    Q_OBJECT

private slots:
    void dfu_suffix_accepts_container()
    {
        QProcess check;
        check.start(
            QStringLiteral("dfu-suffix"),
            { QStringLiteral("--check"), QStringLiteral(TEST_PAYLOAD_DIR "/firmware.dfu") });
        // Also fails when dfu-suffix could not be started, so a missing tool is not taken for a
        // good container.
        QVERIFY(check.waitForFinished(10000));
        const QByteArray out = check.readAllStandardOutput() + check.readAllStandardError();
        QVERIFY2(check.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("Vendor ID:\t0x0483") && out.contains("Product ID:\t0xDF11")
                     && out.contains("BCD DFU:\t0x011A"),
                 out.constData());
    }

    void container_wraps_raw_image()
    {
        const QByteArray raw = read_file(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin"));
        const QByteArray dfu = read_file(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.dfu"));
        QVERIFY(raw.size() > 100 * 1024);
        QVERIFY(dfu.startsWith("DfuSe"));
        // The size field at offset 6 counts everything but the 16-byte suffix.
        QCOMPARE(qFromLittleEndian<quint32>(dfu.constData() + 6), quint32(dfu.size() - 16));
        // An 11-byte file prefix and a 274-byte target prefix put the first element at 285:
        // address, then size, then data from 293.
        const int element = 11 + 274;
        QCOMPARE(qFromLittleEndian<quint32>(dfu.constData() + element), 0x08000000u);
        QCOMPARE(qFromLittleEndian<quint32>(dfu.constData() + element + 4), quint32(raw.size()));
        QCOMPARE(dfu.mid(element + 8, raw.size()), raw);
    }

    void raw_image_starts_with_vector_table()
    {
        const QByteArray raw = read_file(QStringLiteral(TEST_PAYLOAD_DIR "/firmware.bin"));
        const quint32 stack = qFromLittleEndian<quint32>(raw.constData());
        const quint32 reset = qFromLittleEndian<quint32>(raw.constData() + 4);
        // The mask compares the top 12 bits, so an address anywhere in that 1 MiB passes:
        // 0x20020000 gives 0x20000000.
        QCOMPARE(stack & 0xfff00000u, 0x20000000u);
        QCOMPARE(reset & 0xfff00000u, 0x08000000u);
        QVERIFY(reset & 1u); // Thumb
    }
};

QTEST_GUILESS_MAIN(tst_Payload)
#include "tst_payload.moc"
