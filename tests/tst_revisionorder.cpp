// Firmware revisions as version numbers: the order behind "already current", "upgrade" and
// "downgrade", and the pairs that cannot be ordered at all.

#include "info/revisionorder.h"

#include <QtTest>

class tst_RevisionOrder : public QObject {
    Q_OBJECT

private slots:
    void compare_data();
    void compare();
};

void tst_RevisionOrder::compare_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("order");

    const auto row = [](const char *first, const char *second, const char *order) {
        QTest::addRow("%s vs %s", first, second)
            << QString::fromLatin1(first) << QString::fromLatin1(second)
            << QString::fromLatin1(order);
    };
    row("2.8.1", "2.8.1", "equal");
    row("2.9", "2.9.0", "equal");
    row("2.9.0.0", "2.9", "equal");
    row("2.8.1", "2.10", "older");
    row("2.10.0", "2.9.9", "newer");
    row("02.9", "2.9", "equal");
    row("2.9.0-rc1", "2.9.0", "older");
    row("2.9.0", "2.9.0-rc1", "newer");
    row("2.9-rc1", "2.9.0-rc1", "equal");
    row("2.9.0-rc1", "2.8.9", "newer");
    row("2.9.0-alpha", "2.9.0-beta", "older");
    row("2.9.0-rc.2", "2.9.0-rc.10", "older");
    row("2.9.0-1", "2.9.0-rc", "older");
    row("2.9.0-rc", "2.9.0-rc.1", "older");
    row("", "2.8.1", "older");
    row("2.8.1", "", "newer");
    row("abc", "2.9.0", "incomparable");
    row("2.9.0", "v3.0.0", "incomparable");
    row("2.9.0", "2.x-beta", "incomparable");
    row("2.9.0", "2..9", "incomparable");
    row("2.9.0", "2.9.0-", "incomparable");
    row("2.9.0", "2.9.0+build5", "incomparable");
    row("2.9.0", " 2.9.0", "incomparable");
    row("2.9.0", "-2.9.0", "incomparable");
    row("2.9.0", "2.9.0-rc 1", "incomparable");
    row("2.9.0", "99999999999999999999.0", "incomparable");
    row("abc", "abc", "equal");
}

void tst_RevisionOrder::compare()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, order);
    QCOMPARE(name_of(compare_revisions(first, second)), order);
}

QTEST_GUILESS_MAIN(tst_RevisionOrder)
#include "tst_revisionorder.moc"
