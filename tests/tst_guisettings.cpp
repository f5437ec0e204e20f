#include "gui/guisettings.h"
#include "support/logrecorder.h"
#include "window/resources.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_GuiSettings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void embeddedFile();
    void embeddedFileBytes();
    void labelReading_data();
    void labelReading();
    void circleReading_data();
    void circleReading();
    void unusableDocument_data();
    void unusableDocument();
    void duplicateIdsAndLookups();
    void unreadableFileThrows();
    void labelTextForm_data();
    void labelTextForm();
    void circleTextForm();
    void wholeTextForm();

private:
    GuiSettings load(const QByteArray &json);
    // Shared by the tests that need a file; the directory and its content are deleted together
    // with the test object.
    QTemporaryDir m_dir;
};

// Qt Test runs this once before the other slots and skips them if it fails, so they can rely on
// the resources and the temporary directory.
void tst_GuiSettings::initTestCase()
{
    init_resources();
    QVERIFY(m_dir.isValid());
}

// Reuses one file name: Truncate drops what an earlier call left, so no tail of a longer document
// survives behind a shorter one.
GuiSettings tst_GuiSettings::load(const QByteArray &json)
{
    const QString path = m_dir.filePath(QStringLiteral("settings.json"));
    QFile file(path);
    // qFatal ends the process. QVERIFY does not fit here, because it returns without a value and
    // this function has to return a GuiSettings.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(json);
    // QFile buffers its writes; closing hands the bytes over before the constructor opens the same
    // path.
    file.close();
    return GuiSettings(path);
}

void tst_GuiSettings::embeddedFile()
{
    const GuiSettings settings(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(settings.valid);

    const QStringList expectedIds = { "2",
                                      "4",
                                      "5",
                                      "7a",
                                      "7b",
                                      "9",
                                      "8b2",
                                      "status_noDev",
                                      "status_devConn",
                                      "status_devRev",
                                      "status_devRevUnknown",
                                      "status_stopped",
                                      "status_stoppingAfterWrite",
                                      "status_noWorkArea",
                                      "status_simulatorNeedsBash",
                                      "status_restarting",
                                      "status_noRestart",
                                      "status_fwDiffers",
                                      "status_writeFailed",
                                      "status_clickNoDevice",
                                      "status_accessDenied",
                                      "status_busy",
                                      "status_severalDevices",
                                      "status_writing",
                                      "status_writingUnknown",
                                      "status_writtenNotChecked",
                                      "status_writeFailedStopped",
                                      "status_alreadyCurrent",
                                      "status_fwDiffersUnwritten",
                                      "status_otherProduct",
                                      "status_noIdentity",
                                      "status_identifyFailed",
                                      "status_toolSilent",
                                      "status_workAreaUnusable",
                                      "status_toolNotStarting",
                                      "status_toolCannotStart",
                                      "status_toolStopsStarting",
                                      "status_diskFull",
                                      "status_logFile",
                                      "status_noDevYet",
                                      "status_waitingTool",
                                      "status_readyNext",
                                      "status_seeLog",
                                      "status_fwDiffersRetry",
                                      "status_fwDiffersUnwrittenRetry",
                                      "status_writeFailedRetry",
                                      "status_checkFailedRetry",
                                      "status_accessDeniedInstalled",
                                      "status_accessDeniedCopy",
                                      "status_machineLocked",
                                      "status_deviceChanged",
                                      "status_newerFirmware",
                                      "status_writingIncomplete",
                                      "status_clickNoDeviceKept",
                                      "button_downgrade",
                                      "showLog",
                                      "app_name",
                                      "sim_mode",
                                      "debug_mode" };
    QStringList ids;
    for (const LabelInfo &label : settings.labels)
        ids << label.id;
    QCOMPARE(ids, expectedIds);

    // Placed over the background; every other label is only fetched by its id.
    const QStringList created = { "2", "4", "5", "7a", "7b", "9", "status_noDev" };
    for (const LabelInfo &label : settings.labels) {
        QCOMPARE(label.create, created.contains(label.id));
        QCOMPARE(label.white, true);
        QCOMPARE(label.size, -1);
        QCOMPARE(label.font, QString());
    }

    const LabelInfo *heading = settings.findLabel(QStringLiteral("2"));
    QVERIFY(heading);
    QCOMPARE(QPoint(heading->x, heading->y), QPoint(37, 32));
    QCOMPARE(heading->text,
             QStringLiteral("<span style=\"font-size:20pt\">\r\n<span style=\"color:#FFFFFF; "
                            "font-weight:bold;\">Firmware upgrade</span>\r\n<br>\r\n<span "
                            "style=\"font-weight:bold\">%1</span>\r\n</span>"));
    QCOMPARE(settings.labelText(QStringLiteral("4")),
             QStringLiteral(
                 "<span style=\"font-size:20pt\">\r\nFirmware version:\r\n<br>\r\n%1</span>"));
    QCOMPARE(settings.labelText(QStringLiteral("7b")),
             QStringLiteral("2. Hold the rightmost button\n    under the display while\n"
                            "    pushing the TEST button\n    for 1 second"));
    QCOMPARE(settings.labelText(QStringLiteral("status_noDev")),
             QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\r\nThe USB cable must "
                            "have a 'Micro B' plug and a 'Type A' plug.</span>"));
    QCOMPARE(settings.labelText(QStringLiteral("status_devRev")),
             QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\r\nConnected to %1 "
                            "with firmware version %2</span>"));
    QCOMPARE(settings.labelText(QStringLiteral("8b2")),
             QStringLiteral("4. Click here to start upgrade"));
    const LabelInfo *sim = settings.findLabel(QStringLiteral("sim_mode"));
    QVERIFY(sim);
    QCOMPARE(QPoint(sim->x, sim->y), QPoint(480, 407));
    const LabelInfo *install = settings.findLabel(QStringLiteral("8b2"));
    QCOMPARE(QPoint(install->x, install->y), QPoint(-1, -1));

    QCOMPARE(settings.circles.size(), 2);
    QCOMPARE(settings.circles.at(0).toString(),
             QStringLiteral("Circle 'On button': (283,355), r=15, w=15, color=#60ff4040"));
    QCOMPARE(settings.circles.at(1).toString(),
             QStringLiteral("Circle 'Menu button D': (386,316), r=13, w=13, color=#60ff4040"));
    QCOMPARE(settings.circles.at(0).color, QColor(255, 64, 64, 96));
}

void tst_GuiSettings::embeddedFileBytes()
{
    QFile file(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(!bytes.isEmpty());
    // Every line ends in CR LF, and valid UTF-8 without a byte-order mark.
    QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
    // The comparison above catches an LF without a CR, this one a CR without an LF.
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
    QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
    // Invalid UTF-8 would decode to replacement characters and encode to other bytes, so the round
    // trip gives the same bytes for valid input only.
    QCOMPARE(QString::fromUtf8(bytes).toUtf8(), bytes);
}

void tst_GuiSettings::labelReading_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QString>("expected");

    // Shows the defaults: position (-1,-1), size -1, an empty font, and white and create both
    // true, which prints as empty braces.
    QTest::newRow("id and text only") << QByteArray(R"({"id": "x", "text": "hello"})")
                                      << "Label 'x': (-1,-1) {} font='':-1: 'hello'";
    QTest::newRow("all keys") << QByteArray(
        R"({"id": "x", "position": {"x": 5, "y": 6}, "size": 12, "font": "Serif",
                           "create": false, "white": false, "text": "t"})")
                              << "Label 'x': (5,6) {not-white no-create} font='Serif':12: 't'";
    // The coordinates default one by one: x is taken from the object while the absent y stays at
    // -1.
    QTest::newRow("position with x only") << QByteArray(R"({"id": "x", "position": {"x": 40}})")
                                          << "Label 'x': (40,-1) {} font='':-1: ''";
    // A key that is present with the wrong type does not fall back to its default: create is true
    // when absent, but a string makes it false.
    QTest::newRow("create as string") << QByteArray(R"({"id": "x", "create": "no"})")
                                      << "Label 'x': (-1,-1) {no-create} font='':-1: ''";
    // Likewise the size becomes 0, not the -1 of a missing key, and the digits in the string are
    // not converted.
    QTest::newRow("size as string")
        << QByteArray(R"({"id": "x", "size": "12"})") << "Label 'x': (-1,-1) {} font='':0: ''";
    QTest::newRow("white as number") << QByteArray(R"({"id": "x", "white": 1})")
                                     << "Label 'x': (-1,-1) {not-white} font='':-1: ''";
    QTest::newRow("id as number") << QByteArray(R"({"id": 7, "text": "t"})")
                                  << "Label '': (-1,-1) {} font='':-1: 't'";
    // Unlike size or create, a position of the wrong type acts like an absent one, so both
    // coordinates keep -1.
    QTest::newRow("position not an object")
        << QByteArray(R"({"id": "x", "position": 5})") << "Label 'x': (-1,-1) {} font='':-1: ''";
    // An element that is not an object is not skipped; it adds a label made of defaults, so list
    // indexes still match the JSON array.
    QTest::newRow("element not an object")
        << QByteArray("42") << "Label '': (-1,-1) {} font='':-1: ''";
    // Strict JSON forbids raw control characters inside a string. The reader has to accept the CR
    // LF all the same and keep both characters.
    QTest::newRow("raw line break in text") << QByteArray("{\"id\": \"x\", \"text\": \"a\r\nb\"}")
                                            << "Label 'x': (-1,-1) {} font='':-1: 'a\r\nb'";
}

void tst_GuiSettings::labelReading()
{
    QFETCH(QByteArray, label);
    QFETCH(QString, expected);
    // With no circles key in the document, the circle list must simply stay empty.
    const GuiSettings settings = load("{\"labels\": [" + label + "]}");
    QVERIFY(settings.valid);
    QCOMPARE(settings.labels.size(), 1);
    QCOMPARE(settings.labels.at(0).toString(), expected);
    QVERIFY(settings.circles.isEmpty());
}

void tst_GuiSettings::circleReading_data()
{
    QTest::addColumn<QByteArray>("circle");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("validColour");

    QTest::newRow("complete") << QByteArray(
        R"({"name": "n", "center": {"x": 1, "y": 2}, "radius": 3, "pen_width": 4,
                           "color": "#80102030"})")
                              << "Circle 'n': (1,2), r=3, w=4, color=#80102030" << true;
    // Six digits carry no alpha, so the colour is opaque and prints with ff in front.
    QTest::newRow("six digit colour") << QByteArray(R"({"color": "#102030"})")
                                      << "Circle '': (0,0), r=0, w=0, color=#ff102030" << true;
    QTest::newRow("colour name") << QByteArray(R"({"color": "red"})")
                                 << "Circle '': (0,0), r=0, w=0, color=#ffff0000" << true;
    // An invalid colour prints as #ff000000, just like opaque black, which is why validColour is a
    // column of its own. Numbers missing from a circle read as 0, where a label's position would
    // read as -1.
    QTest::newRow("no center, no colour")
        << QByteArray(R"({"name": "n", "radius": 9})")
        << "Circle 'n': (0,0), r=9, w=0, color=#ff000000" << false;
    QTest::newRow("unparsable colour") << QByteArray(R"({"color": "#12"})")
                                       << "Circle '': (0,0), r=0, w=0, color=#ff000000" << false;
    // The string "9" is not converted to a number, and a center without x gets 0 for it.
    QTest::newRow("radius as string") << QByteArray(R"({"radius": "9", "center": {"y": 4}})")
                                      << "Circle '': (0,4), r=0, w=0, color=#ff000000" << false;
}

void tst_GuiSettings::circleReading()
{
    QFETCH(QByteArray, circle);
    QFETCH(QString, expected);
    QFETCH(bool, validColour);
    // The additional key is unknown to the reader and must not disturb the circles.
    const GuiSettings settings = load("{\"circles\": [" + circle + "], \"other\": 1}");
    QVERIFY(settings.valid);
    QCOMPARE(settings.circles.size(), 1);
    QCOMPARE(settings.circles.at(0).toString(), expected);
    QCOMPARE(settings.circles.at(0).color.isValid(), validColour);
    QVERIFY(settings.labels.isEmpty());
}

void tst_GuiSettings::unusableDocument_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("no known keys") << QByteArray(R"({"other": []})");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("labels: none");
    // The label in front of the cut is not kept: a document that breaks off yields empty lists,
    // not a partial result.
    QTest::newRow("truncated") << QByteArray(R"({"labels": [{"id": "2")");
    QTest::newRow("top level array") << QByteArray(R"([{"labels": []}])");
    QTest::newRow("lists of wrong type") << QByteArray(R"({"labels": {"id": "2"}, "circles": 3})");
}

void tst_GuiSettings::unusableDocument()
{
    QFETCH(QByteArray, json);
    const GuiSettings settings = load(json);
    // `valid` tells that the file could be read, not that its content was of use; even an empty
    // file sets it.
    QVERIFY(settings.valid);
    QVERIFY(settings.labels.isEmpty());
    QVERIFY(settings.circles.isEmpty());
}

void tst_GuiSettings::duplicateIdsAndLookups()
{
    LogRecorder log;
    const GuiSettings settings = load(R"({"labels": [{"id": "a", "text": "first"},
                                                     {"id": "empty"},
                                                     {"id": "a", "text": "second"}]})");
    // Duplicates all stay in the list in document order; only the lookups below settle on the
    // first match.
    QCOMPARE(settings.labels.size(), 3);
    QCOMPARE(settings.labels.at(2).text, QStringLiteral("second"));
    // The pointer leads into settings.labels, so it can be used only while the settings object
    // lives and its list is left unchanged.
    QCOMPARE(settings.findLabel(QStringLiteral("a")), &settings.labels.at(0));
    QCOMPARE(settings.labelText(QStringLiteral("a")), QStringLiteral("first"));
    // A label with no text and a missing label both give an empty string. The warning is what
    // tells them apart, and none may be logged here.
    QCOMPARE(settings.labelText(QStringLiteral("empty")), QString());
    QCOMPARE(log.lines(), QStringList());

    // Ids are matched by exact case, so A does not find a. The failed lookup returns null and logs
    // a warning.
    QCOMPARE(settings.findLabel(QStringLiteral("A")), nullptr);
    QCOMPARE(settings.labelText(QStringLiteral("missing")), QString());
    QCOMPARE(log.lines(),
             QStringList({ "warning: No matching label with id \"A\" found",
                           "warning: No matching label with id \"missing\" found" }));
}

void tst_GuiSettings::unreadableFileThrows()
{
    const QString path = m_dir.filePath(QStringLiteral("absent.json"));
    QString error;
    // What is thrown is a QString, not a std::exception, so a caller has to catch that type. The
    // text is copied out so that it can be compared after the handler.
    try {
        GuiSettings settings(path);
        QFAIL("loading an absent file did not throw");
    } catch (const QString &text) {
        error = text;
    }
    QCOMPARE(error, QStringLiteral("Couldn't open file: ") + path);
}

void tst_GuiSettings::labelTextForm_data()
{
    QTest::addColumn<bool>("white");
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("flags");
    QTest::newRow("white, created") << true << true << "{}";
    QTest::newRow("black, created") << false << true << "{not-white}";
    QTest::newRow("white, not created") << true << false << "{no-create}";
    QTest::newRow("black, not created") << false << false << "{not-white no-create}";
}

void tst_GuiSettings::labelTextForm()
{
    QFETCH(bool, white);
    QFETCH(bool, create);
    QFETCH(QString, flags);
    LabelInfo label;
    // The id and the text hold %1, %2 and %9. If toString filled its format with chained arg()
    // calls, a later value could land in one of these; the expected string is joined with + for
    // the same reason.
    label.id = QStringLiteral("%2");
    label.x = 3;
    label.y = 4;
    label.size = 5;
    label.font = QStringLiteral("F");
    label.text = QStringLiteral("a %1 b %9");
    label.white = white;
    label.create = create;
    // Placeholders inside the values must come through untouched.
    QCOMPARE(label.toString(),
             QStringLiteral("Label '%2': (3,4) ") + flags
                 + QStringLiteral(" font='F':5: 'a %1 b %9'"));
}

void tst_GuiSettings::circleTextForm()
{
    CircleInfo circle;
    circle.name = QStringLiteral("%1");
    circle.centerX = -2;
    // Alpha is the last constructor argument but the first byte printed, so 1, 2, 3, 4 becomes
    // #04010203. The fields left unset show their default 0.
    circle.color = QColor(1, 2, 3, 4);
    QCOMPARE(circle.toString(), QStringLiteral("Circle '%1': (-2,0), r=0, w=0, color=#04010203"));
}

void tst_GuiSettings::wholeTextForm()
{
    // Default-constructed, so no file has been read and the object is not valid.
    GuiSettings empty;
    QCOMPARE(empty.text(), QStringLiteral("GUI settings:\n\tInvalid\n"));

    // The JSON lists the labels first, yet circles are expected first in the text: the output
    // order is fixed and does not follow the document.
    const GuiSettings settings = load(R"({"labels": [{"id": "l", "text": "t"}],
                                          "circles": [{"name": "c", "color": "#01020304"}]})");
    QCOMPARE(settings.text(),
             QStringLiteral("GUI settings:\n"
                            "\tCircle 'c': (0,0), r=0, w=0, color=#01020304\n"
                            "\tLabel 'l': (-1,-1) {} font='':-1: 't'\n"));
}

// QColor is a plain value type that needs no GUI application, so a QCoreApplication is enough
// here.
QTEST_GUILESS_MAIN(tst_GuiSettings)
#include "tst_guisettings.moc"
