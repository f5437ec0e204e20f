// What start-up makes of the work area and the tool's version check: the one fault to fix,
// told with where it is and what to do.
#include "device/toolfault.h"

#include <QtTest>

Q_DECLARE_METATYPE(ToolFault::Kind)
Q_DECLARE_METATYPE(ToolCheck)

class tst_ToolFault : public QObject {
    Q_OBJECT

private slots:
    void faultFound_data();
    void faultFound();
};

void tst_ToolFault::faultFound_data()
{
    QTest::addColumn<ToolCheck>("check");
    QTest::addColumn<ToolFault::Kind>("kind");
    QTest::addColumn<QString>("where");

    ToolCheck fine;
    fine.parent = QStringLiteral("/tmp");
    fine.tool_path = QStringLiteral("/tmp/upgrade_x/dfu-util.exe");
    fine.bytes_needed = 1000;
    QTest::newRow("all well") << fine << ToolFault::Kind::none << QString();

    ToolCheck refused = fine;
    refused.work_area_valid = false;
    refused.work_area_error = QStringLiteral("Permission denied");
    refused.extracted = false;
    refused.bytes_available = 5000;
    // What the tool said of itself without a work area is no start failure of its own.
    refused.start_error = QStringLiteral("no work area");
    QTest::newRow("work area refused") << refused << ToolFault::Kind::work_area_unusable << "/tmp";

    ToolCheck full = refused;
    full.work_area_error = QStringLiteral("No space left on device");
    full.bytes_available = 0;
    QTest::newRow("no room for the work area") << full << ToolFault::Kind::disk_full << "/tmp";

    ToolCheck part = fine;
    part.extracted = false;
    part.bytes_available = 999;
    part.start_error = QStringLiteral("No such file or directory");
    QTest::newRow("no room for the payload") << part << ToolFault::Kind::disk_full << "/tmp";

    ToolCheck unknown_space = part;
    unknown_space.bytes_available = -1;
    QTest::newRow("payload not copied, space unknown")
        << unknown_space << ToolFault::Kind::work_area_unusable << "/tmp";

    ToolCheck noexec = fine;
    noexec.start_error = QStringLiteral("Permission denied");
    noexec.answered = true;
    QTest::newRow("tool cannot start")
        << noexec << ToolFault::Kind::cannot_start << "/tmp/upgrade_x/dfu-util.exe";

    ToolCheck silent = fine;
    silent.answered = false;
    QTest::newRow("tool does not answer")
        << silent << ToolFault::Kind::no_answer << "/tmp/upgrade_x/dfu-util.exe";
}

void tst_ToolFault::faultFound()
{
    QFETCH(ToolCheck, check);
    QFETCH(ToolFault::Kind, kind);
    QFETCH(QString, where);

    const ToolFault fault = find_tool_fault(check);
    QCOMPARE(int(fault.kind), int(kind));
    QCOMPARE(fault.found(), kind != ToolFault::Kind::none);
    QCOMPARE(fault.where, QDir::toNativeSeparators(where));
    if (!fault.found())
        return;
    QCOMPARE(fault.folder, QDir::toNativeSeparators(QStringLiteral("/tmp")));
    // Told as what it is, with where and what to do; never as a missing device.
    QVERIFY2(fault.reason().contains(fault.where), qPrintable(fault.reason()));
    QVERIFY(!fault.advice().isEmpty());
    for (const QString &text : { fault.reason(), fault.advice() })
        QVERIFY2(!text.contains(QLatin1String("no device"), Qt::CaseInsensitive), qPrintable(text));
}

QTEST_GUILESS_MAIN(tst_ToolFault)
#include "tst_toolfault.moc"
