#include "flash/flashoptions.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(FlashOptions::Action)

// The command line of velkora-flash, parsed in-process: each value that cannot be meant as
// given is refused as a usage error (exit status 2) with a message naming it.
class tst_FlashOptions : public QObject {
    Q_OBJECT

private slots:
    void refused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        const QString timeout = QStringLiteral("--timeout wants whole seconds");
        const QString slot_error = QStringLiteral("--slots wants a whole number");
        QTest::newRow("timeout nan") << QStringList { "--timeout", "nan" } << timeout;
        QTest::newRow("timeout inf") << QStringList { "--timeout", "inf" } << timeout;
        QTest::newRow("timeout negative") << QStringList { "--timeout", "-1" } << timeout;
        QTest::newRow("timeout fraction") << QStringList { "--timeout", "1.5" } << timeout;
        QTest::newRow("timeout exponent") << QStringList { "--timeout", "1e3" } << timeout;
        QTest::newRow("timeout too long") << QStringList { "--timeout", "86401" } << timeout;
        QTest::newRow("timeout beyond int")
            << QStringList { "--timeout", "99999999999" } << timeout;
        QTest::newRow("timeout with spaces") << QStringList { "--timeout", " 5" } << timeout;
        QTest::newRow("timeout empty") << QStringList { "--timeout=" } << timeout;
        QTest::newRow("slots nan") << QStringList { "--station", "--slots", "nan" } << slot_error;
        QTest::newRow("slots zero") << QStringList { "--station", "--slots", "0" } << slot_error;
        QTest::newRow("slots negative")
            << QStringList { "--station", "--slots", "-2" } << slot_error;
        QTest::newRow("slots fraction")
            << QStringList { "--station", "--slots", "2.5" } << slot_error;
        QTest::newRow("slots too many")
            << QStringList { "--station", "--slots", "65" } << slot_error;
        QTest::newRow("slots hex") << QStringList { "--station", "--slots", "0x4" } << slot_error;
        QTest::newRow("empty record path")
            << QStringList { "--record", "" } << "--record needs a file name";
        QTest::newRow("empty record path, station")
            << QStringList { "--station", "--record=" } << "--record needs a file name";
        QTest::newRow("empty station name")
            << QStringList { "--station", "--station-name", "" } << "--station-name must be a";
        QTest::newRow("station name that clears the screen")
            << QStringList { "--station", "--station-name", "line\x1b[2J" }
            << "--station-name must be a printable, non-empty text";
        QTest::newRow("help and more")
            << QStringList { "--help", "extra" } << "--help takes no other argument";
        QTest::newRow("help and an option")
            << QStringList { "-h", "--json" } << "--help takes no other argument";
        QTest::newRow("version and more")
            << QStringList { "--version", "extra" } << "--version takes no other argument";
        QTest::newRow("help and version")
            << QStringList { "--version", "--help" } << "takes no other argument";
        QTest::newRow("csv beside a device file")
            << QStringList { "--record", "/dev/null", "--csv" } << "/dev/null is not";
        QTest::newRow("csv beside a directory")
            << QStringList { "--station", "--record", "/", "--csv" } << "/ is not";
        QTest::newRow("csv without record") << QStringList { "--csv" } << "--csv needs --record";
        QTest::newRow("extra argument") << QStringList { "extra" } << "Unexpected argument: extra";
        QTest::newRow("empty slot names path")
            << QStringList { "--slot-names=" } << "--slot-names needs a file name";
        QTest::newRow("empty image path")
            << QStringList { "--image", "" } << "--image needs a file name";
        QTest::newRow("empty operator")
            << QStringList { "--operator", " " } << "--operator must be a printable, non-empty";
        QTest::newRow("lot with a line break")
            << QStringList { "--lot", "L7\nPASS" } << "--lot must be a printable, non-empty";
        QTest::newRow("image SHA-256 without an image")
            << QStringList { "--image-sha256", QString(64, QLatin1Char('a')) }
            << "--image-sha256 needs --image";
        QTest::newRow("image SHA-256 too short")
            << QStringList { "--image", "fw.bin", "--image-sha256", QString(63, QLatin1Char('a')) }
            << "--image-sha256 wants 64 hex digits";
        QTest::newRow("timeout in a station")
            << QStringList { "--station", "--timeout", "5" } << "--timeout is for the one-shot";

        const QString url = QStringLiteral("postgresql://station@dbhost/velkora");
        const QString password = QStringLiteral("must not carry a password: put it in ~/.pgpass");
        QTest::newRow("record-db with a password")
            << QStringList { "--station", "--record-db",
                             "postgresql://station:secret@dbhost/velkora" }
            << password;
        QTest::newRow("record-db with a password parameter")
            << QStringList { "--station", "--record-db",
                             "postgresql://dbhost/velkora?password=secret" }
            << password;
        QTest::newRow("record-db with an encoded password parameter")
            << QStringList { "--station", "--record-db",
                             "postgres://dbhost/velkora?pass%77ord=secret" }
            << password;
        QTest::newRow("record-db not a URL")
            << QStringList { "--station", "--record-db", "host=dbhost password=secret" }
            << "must be a URL beginning with postgresql://";
        QTest::newRow("record-db unknown parameter")
            << QStringList { "--station", "--record-db", url + "?colour=blue" } << "cannot be read";
        QTest::newRow("record-db without station")
            << QStringList { "--record-db", url } << "--record-db needs --station";
        QTest::newRow("report without record-db")
            << QStringList { "report" } << "report needs --record-db URL";
        QTest::newRow("report with a password")
            << QStringList { "report", "--record-db", "postgresql://u:secret@dbhost/velkora" }
            << password;
        QTest::newRow("report with json") << QStringList { "report", "--json", "--record-db", url }
                                          << "report does not take --json";
        QTest::newRow("report with -s")
            << QStringList { "report", "-s", "--record-db", url } << "report does not take -s";
        QTest::newRow("report station without a name")
            << QStringList { "report", "--record-db", url, "--station" }
            << "Missing value after '--station'";
        QTest::newRow("report station empty")
            << QStringList { "report", "--record-db", url, "--station=" }
            << "--station needs a value";
        QTest::newRow("by an unknown key")
            << QStringList { "report", "--record-db", url, "--by", "station,shift" }
            << "--by wants station|day|work-order|lot|operator, "
               "not 'shift'";
        QTest::newRow("by a key twice")
            << QStringList { "report", "--record-db", url, "--by", "lot", "--by", "day,lot" }
            << "--by lot is given twice";
        QTest::newRow("by outside report")
            << QStringList { "--station", "--by", "lot" } << "--by is for report";
        QTest::newRow("format outside a question")
            << QStringList { "--format", "csv" } << "--format is for report, history or export";
        QTest::newRow("report format xml")
            << QStringList { "report", "--record-db", url, "--format", "xml" }
            << "report --format wants text|csv|json, not 'xml'";
        QTest::newRow("export format json")
            << QStringList { "export", "--record-db", url, "--format", "json" }
            << "export --format wants jsonl|csv, not 'json'";
        QTest::newRow("export by") << QStringList { "export", "--record-db", url, "--by", "lot" }
                                   << "export does not take --by";
        QTest::newRow("html and format")
            << QStringList { "report", "--record-db", url, "--html", "y.html", "--format", "csv" }
            << "--html writes a page";
        QTest::newRow("until before since")
            << QStringList { "report",     "--record-db", url,         "--since",
                             "2026-03-02", "--until",     "2026-03-01" }
            << "--until is a day before --since";
        QTest::newRow("until not a day")
            << QStringList { "export", "--record-db", url, "--until", "03/01/2026" }
            << "--until wants a day as YYYY-MM-DD";
        QTest::newRow("report with extra") << QStringList { "report", "extra", "--record-db", url }
                                           << "Unexpected argument: extra";
        QTest::newRow("since not a day")
            << QStringList { "report", "--record-db", url, "--since", "yesterday" }
            << "--since wants a day as YYYY-MM-DD";
        QTest::newRow("since not a date")
            << QStringList { "report", "--record-db", url, "--since", "2026-02-30" }
            << "--since wants a day as YYYY-MM-DD";
        QTest::newRow("since without report")
            << QStringList { "--since", "2026-03-01" } << "--since is for report";
        QTest::newRow("history without serial")
            << QStringList { "history", "--record-db", url } << "history needs the unit's serial";
        QTest::newRow("history with since")
            << QStringList { "history", "--record-db", url, "S-1", "--since", "2026-03-01" }
            << "history does not take --since";
        QTest::newRow("history with two serials")
            << QStringList { "history", "--record-db", url, "S-1", "S-2" }
            << "Unexpected argument: S-2";
    }

    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const FlashOptions options
            = parse_flash_options(QStringList { QStringLiteral("velkora-flash") } + arguments);
        QCOMPARE(options.action, FlashOptions::Action::usage_error);
        QVERIFY2(options.error.contains(error), qPrintable(options.error));
        // A password given where none belongs is never repeated.
        QVERIFY2(!options.error.contains(QStringLiteral("secret")), qPrintable(options.error));
    }

    void accepted_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<FlashOptions::Action>("action");
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<int>("slot_count");
        QTest::addColumn<QString>("record");
        QTest::newRow("defaults") << QStringList() << FlashOptions::Action::run << 60000 << 4
                                  << QString();
        QTest::newRow("timeout 0")
            << QStringList { "--timeout", "0" } << FlashOptions::Action::run << 0 << 4 << QString();
        QTest::newRow("timeout a day") << QStringList { "--timeout=86400" }
                                       << FlashOptions::Action::run << 86400000 << 4 << QString();
        QTest::newRow("station") << QStringList { "--station", "--slots", "64", "--csv" }
                                 << FlashOptions::Action::run << 60000 << 64
                                 << "velkora-flash-records.jsonl";
        QTest::newRow("record in /dev/null, no csv")
            << QStringList { "--record", "/dev/null" } << FlashOptions::Action::run << 60000 << 4
            << "/dev/null";
        QTest::newRow("help") << QStringList { "--help" } << FlashOptions::Action::help << 60000
                              << 4 << QString();
        QTest::newRow("help twice") << QStringList { "-h", "--help" } << FlashOptions::Action::help
                                    << 60000 << 4 << QString();
        QTest::newRow("version") << QStringList { "--version" } << FlashOptions::Action::version
                                 << 60000 << 4 << QString();
        QTest::newRow("station with record-db")
            << QStringList { "--station", "--record-db",
                             "postgresql:///velkora?host=/run/postgresql" }
            << FlashOptions::Action::run << 60000 << 4 << "velkora-flash-records.jsonl";
        QTest::newRow("report") << QStringList { "report", "--record-db",
                                                 "postgresql://station@dbhost/velkora" }
                                << FlashOptions::Action::report << 60000 << 4 << QString();
        QTest::newRow("history") << QStringList { "-v", "history", "S-1", "--record-db",
                                                  "postgres://dbhost:5433/velkora" }
                                 << FlashOptions::Action::history << 60000 << 4 << QString();
    }

    void accepted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(FlashOptions::Action, action);
        QFETCH(int, timeout_ms);
        QFETCH(int, slot_count);
        QFETCH(QString, record);
        const FlashOptions options
            = parse_flash_options(QStringList { QStringLiteral("velkora-flash") } + arguments);
        QVERIFY2(options.action == action, qPrintable(options.error));
        QCOMPARE(options.timeout_ms, timeout_ms);
        QCOMPARE(options.slot_count, slot_count);
        QCOMPARE(options.record_path, record);
        const int url = int(arguments.indexOf(QStringLiteral("--record-db")));
        QCOMPARE(options.record_db, url < 0 ? QString() : arguments.at(url + 1));
    }

    // What the questions to the record database ask about.
    void questions()
    {
        const QString url = QStringLiteral("postgresql://station@dbhost/velkora");
        FlashOptions options = parse_flash_options(
            { "velkora-flash", "report", "--record-db", url, "--since", "2026-03-01" });
        QCOMPARE(options.since, QDate(2026, 3, 1));
        options = parse_flash_options({ "velkora-flash", "report", "--record-db", url });
        QVERIFY(!options.since.isValid());
        QCOMPARE(options.group_by, QStringList({ "station", "day" }));
        QCOMPARE(options.format, QStringLiteral("text"));
        options = parse_flash_options({ "velkora-flash", "history", "--record-db", url, "S 1" });
        QCOMPARE(options.serial, QStringLiteral("S 1"));

        // --station names the station here; the filters are taken as given.
        options = parse_flash_options({ "velkora-flash", "report",     "--station",    "line 2",
                                        "--by",          "lot,day",    "--by",         "operator",
                                        "--record-db",   url,          "--work-order", "WO-1",
                                        "--lot",         "L 7",        "--operator",   "Ana",
                                        "--until",       "2026-03-09", "--format",     "json" });
        QVERIFY2(options.action == FlashOptions::Action::report, qPrintable(options.error));
        QCOMPARE(options.station_filter, QStringLiteral("line 2"));
        QCOMPARE(options.group_by, QStringList({ "lot", "day", "operator" }));
        QCOMPARE(options.work_order, QStringLiteral("WO-1"));
        QCOMPARE(options.lot, QStringLiteral("L 7"));
        QCOMPARE(options.operator_name, QStringLiteral("Ana"));
        QCOMPARE(options.until, QDate(2026, 3, 9));
        QCOMPARE(options.format, QStringLiteral("json"));
        options = parse_flash_options(
            { "velkora-flash", "--record-db", url, "report", "--html", "yield.html" });
        QCOMPARE(options.html_path, QStringLiteral("yield.html"));
        options = parse_flash_options({ "velkora-flash", "export", "--record-db", url });
        QVERIFY2(options.action == FlashOptions::Action::export_records, qPrintable(options.error));
        QCOMPARE(options.format, QStringLiteral("jsonl"));
        // A station run's --station is still a switch, whatever follows it.
        options = parse_flash_options({ "velkora-flash", "--station", "--slots", "2" });
        QVERIFY2(options.action == FlashOptions::Action::run && options.station,
                 qPrintable(options.error));
    }

    // The files and the records' texts are taken as given, in a station and in a one-shot run.
    void recordTexts()
    {
        for (const bool station : { false, true }) {
            QStringList arguments { "velkora-flash", "--slot-names", "s.txt",    "--image",
                                    "fw.dfu",        "--operator",   "Ana Ruiz", "--work-order",
                                    "WO-1",          "--lot",        "Lot 7" };
            if (station)
                arguments << QStringLiteral("--station");
            const FlashOptions options = parse_flash_options(arguments);
            QVERIFY2(options.action == FlashOptions::Action::run, qPrintable(options.error));
            QCOMPARE(options.slot_names_path, QStringLiteral("s.txt"));
            QCOMPARE(options.image_path, QStringLiteral("fw.dfu"));
            QCOMPARE(options.operator_name, QStringLiteral("Ana Ruiz"));
            QCOMPARE(options.work_order, QStringLiteral("WO-1"));
            QCOMPARE(options.lot, QStringLiteral("Lot 7"));
        }
    }

    // A record file that does not exist yet becomes a plain file, so a CSV beside it is fine.
    void csvBesideANewOrPlainFile()
    {
        QTemporaryDir dir;
        for (const QString &name : { QStringLiteral("new.jsonl"), QStringLiteral("old.jsonl") }) {
            const QString path = dir.filePath(name);
            if (name.startsWith(QLatin1String("old"))) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
            const FlashOptions options
                = parse_flash_options({ QStringLiteral("velkora-flash"), QStringLiteral("--record"),
                                        path, QStringLiteral("--csv") });
            QVERIFY2(options.action == FlashOptions::Action::run, qPrintable(options.error));
            QVERIFY(options.csv);
        }
    }
};

QTEST_GUILESS_MAIN(tst_FlashOptions)
#include "tst_flashoptions.moc"
