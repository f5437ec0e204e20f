/*
 * Checks that judge_device gives the first verdict that applies, in the order not identified,
 * blank OTP, other product, revision. Each row fills a DeviceInfo and judges it against product
 * type 132 and firmware 2.8.1.
 */
#include "info/eligibility.h"

#include <QtTest>

// Needed for Verdict to be a table column.
Q_DECLARE_METATYPE(Verdict)

// The judgement the window and velkora-flash share, in the order of the machine's guards.
class tst_Eligibility : public QObject {
    Q_OBJECT

private slots:
    void judge_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<Verdict>("verdict");

        QTest::newRow("not identified")
            << false << false << 132 << "2.7.0" << Verdict::not_identified;
        // Type and revision both fit, so only the blank OTP can explain the verdict.
        QTest::newRow("blank OTP before all")
            << true << true << 132 << "2.8.1" << Verdict::blank_otp;
        QTest::newRow("another product")
            << true << false << 43 << "2.8.1" << Verdict::other_product;
        QTest::newRow("unlisted (type 0)") << true << false << 0 << "" << Verdict::other_product;
        QTest::newRow("older revision")
            << true << false << 132 << "2.7.0" << Verdict::revision_differs;
        QTest::newRow("no firmware of its product")
            << true << false << 132 << "" << Verdict::revision_differs;
        QTest::newRow("case differs")
            << true << false << 132 << "2.8.1A" << Verdict::revision_differs;
        QTest::newRow("current revision")
            << true << false << 132 << "2.8.1" << Verdict::revision_current;
        // Versions are compared as numbers, so a trailing .0 changes nothing, while the suffixes
        // in "2.8.1A" and "2.8.1-rc1" make a difference.
        QTest::newRow("the same version number")
            << true << false << 132 << "2.8.1.0" << Verdict::revision_current;
        QTest::newRow("its pre-release")
            << true << false << 132 << "2.8.1-rc1" << Verdict::revision_differs;
    }

    void judge()
    {
        QFETCH(bool, valid);
        QFETCH(bool, blank);
        QFETCH(int, type);
        QFETCH(QString, revision);
        QFETCH(Verdict, verdict);
        DeviceInfo info;
        info.valid = valid;
        info.otp.blank = blank;
        info.device_type = quint8(type);
        info.FW_revision = revision;
        QCOMPARE(judge_device(info, 132, QStringLiteral("2.8.1")), verdict);
        // The type check depends on neither OTP nor revision: the blank device of type 132 passes
        // it although its verdict is blank_otp.
        QCOMPARE(has_accepted_type(info, 132), valid && type == 132);
    }
};

QTEST_GUILESS_MAIN(tst_Eligibility)
#include "tst_eligibility.moc"
