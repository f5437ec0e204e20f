/*
 * Checks how texts about attached DFU devices become decisions: dfu-util's listing, its error
 * output, and a sysfs tree built in a temporary directory. Helpers at the top build listing lines
 * from serial, alternate setting, version and ids, and the tables bend them into odd or hostile
 * forms before parse_device_list reads them. Its result is checked by serial number
 * (classification and serials) and by USB port (devices and counts), and the two views may differ
 * for one text. The last tests go through list_devices, which takes no argument, so a simulator
 * session or a ToolScope must be in place before the call.
 */
#include "device/devicediscovery.h"
#include "device/dfutool.h"
#include "device/usbports.h"
#include "support/logrecorder.h"
#include "support/simulatorsession.h"

#include <QtTest>

namespace {

// Neither banner has a line that begins with "Found DFU", so a banner alone must give no device,
// and a banner before a listing must not change the line count. The blank line at the end is part
// of the text the parser has to pass over.
const QString banner_0_11
    = QStringLiteral("dfu-util 0.11\n\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                     "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");
const QString banner_0_9
    = QStringLiteral("dfu-util 0.9\n\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                     "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");

// The index is the alternate setting, and line() takes it modulo 4, so the array must keep four
// entries. The first and third names hold commas inside their quotes, so a parser that cut a line
// at every comma would misread them. A row further down replaces the text "@Option Bytes" to
// damage the line of setting 1, so that spelling matters.
const char *const alt_names[] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

// One listing line as dfu-util 0.9 and 0.11 print it.
QString line(const QString &serial, int alt = 0, const QString &ver = QStringLiteral("2200"),
             const QString &ids = QStringLiteral("0483:df11"))
{
    // The serial goes in raw, with no escaping, which is what lets a test close the quoted field
    // early or start a new line. The bus address 5 and the path 1-2.1 are fixed here; tests that
    // need another port replace the path text afterwards, so its spelling must stay in step with
    // them.
    return QStringLiteral("Found DFU: [%1] ver=%2, devnum=5, cfg=1, intf=0, path=\"1-2.1\", "
                          "alt=%3, name=\"%4\", serial=\"%5\"\n")
        .arg(ids, ver)
        .arg(alt)
        .arg(QLatin1String(alt_names[alt % 4]), serial);
}

// The lines of one device, alternate settings 3 down to 0, as the tool orders them.
QString device(const QString &serial, int count = 4)
{
    QString text;
    // The setting is 3 - i % 4: a count of 3 gives 3, 2, 1 and leaves out 0; a count of 5 gives 3,
    // 2, 1, 0, 3; a count of 8 gives the full set twice.
    for (int i = 0; i < count; ++i)
        text += line(serial, 3 - i % 4);
    return text;
}

// Twelve hexadecimal digits each. The simulator rows at the end expect these same two serials, so
// a change here must be matched in the simulator's configurations.
const QString a = QStringLiteral("3276375E3231");
const QString b = QStringLiteral("336032683536");

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it is called first to fill the table, and the slot without the suffix then runs once for each
// row.
class tst_DeviceDiscovery : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        // Values are streamed into a row in the order of these columns and must have exactly the
        // column's type. That is why the enum is cast to int, which also spares it a metatype
        // declaration.
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("classification");
        QTest::addColumn<QStringList>("serials");

        QTest::newRow("empty") << QString() << int(no_dfu_device) << QStringList();
        QTest::newRow("0.11 banner only, no device")
            << banner_0_11 << int(no_dfu_device) << QStringList();
        QTest::newRow("0.11 one device")
            << banner_0_11 + device(a) << int(one_dfu_device) << QStringList { a };
        QTest::newRow("0.9 one device")
            << banner_0_9 + device(a) << int(one_dfu_device) << QStringList { a };
        // The replacement covers the banner too, so all line ends are CR LF. The expected serial
        // has no trailing CR, so the line end must not leak into the last field.
        QString crlf = banner_0_9 + device(a);
        crlf.replace(QLatin1String("\n"), QLatin1String("\r\n"));
        QTest::newRow("0.9 one device, CR LF") << crlf << int(one_dfu_device) << QStringList { a };
        // Chopping one character removes only the final line feed; the fourth line must still
        // count, or the device would have three lines and be invalid.
        QTest::newRow("no line feed after the last line")
            << device(a).chopped(1) << int(one_dfu_device) << QStringList { a };
        QTest::newRow("lower-case serial")
            << device(QStringLiteral("3276375e3231")) << int(one_dfu_device)
            << QStringList { QStringLiteral("3276375e3231") };
        // One serial is a single device only with exactly four lines. Eight, three and five lines
        // all give invalid_dfu_device, yet the serial is still reported once.
        QTest::newRow("eight lines, one serial")
            << device(a, 8) << int(invalid_dfu_device) << QStringList { a };
        QTest::newRow("three lines")
            << device(a, 3) << int(invalid_dfu_device) << QStringList { a };
        QTest::newRow("five lines") << device(a, 5) << int(invalid_dfu_device) << QStringList { a };
        QTest::newRow("A then B") << device(a) + device(b) << int(multiple_dfu_devices)
                                  << QStringList { a, b };
        // The expected list has one entry for each run of equal serials, not for each distinct
        // one: a, b, a, b gives four entries, where A then B in blocks gives two.
        QTest::newRow("alternating A and B")
            << line(a, 3) + line(b, 3) + line(a, 2) + line(b, 2) << int(multiple_dfu_devices)
            << QStringList { a, b, a, b };
        // Serials are compared with regard to case. There are only two lines here, so differing
        // serials must decide for multiple devices before the number of lines is looked at.
        QTest::newRow("serials differing in case only")
            << line(QStringLiteral("ABCDEF")) + line(QStringLiteral("abcdef"))
            << int(multiple_dfu_devices)
            << QStringList { QStringLiteral("ABCDEF"), QStringLiteral("abcdef") };
        // The ids are the same and only ver differs, so the version is part of what makes a line
        // count as one of our devices.
        QTest::newRow("older release 2100")
            << device(a).replace(QLatin1String("ver=2200"), QLatin1String("ver=2100"))
            << int(no_dfu_device) << QStringList();
        // The foreign line comes first and must add neither to the serials nor to the line count:
        // five lines are listed, four count.
        QTest::newRow("other DFU device beside ours")
            << line(QStringLiteral("0123"), 0, QStringLiteral("0100"), QStringLiteral("1209:df11"))
                + device(a)
            << int(one_dfu_device) << QStringList { a };
        QTest::newRow("run-time mode lines are not counted") << QString(device(a)).replace(
            QLatin1String("Found DFU"), QLatin1String("Found Runtime"))
                                                             << int(no_dfu_device) << QStringList();
        // The blank goes before the first line only. That line drops out and three remain, hence
        // invalid with the serial still known, not "no device".
        QTest::newRow("indented line is not a listing line")
            << QLatin1Char(' ') + device(a) << int(invalid_dfu_device) << QStringList { a };
        // Any serial the tool prints names a device, as dfu-util prints it.
        QTest::newRow("non-hex serial after four good lines")
            << device(a) + line(QStringLiteral("33XY32683536")) << int(multiple_dfu_devices)
            << QStringList { a, QStringLiteral("33XY32683536") };
        // The serial view takes UNKNOWN as a serial like another, while the selection arguments
        // leave it out, as selection_arguments_data shows.
        QTest::newRow("serial UNKNOWN") << device(QStringLiteral("UNKNOWN")) << int(one_dfu_device)
                                        << QStringList { QStringLiteral("UNKNOWN") };
        // A quote may close the field early and forge the rest: the device cannot be read.
        QTest::newRow("serial with a quote and a comma")
            << device(QStringLiteral("AB\"C,D")) << int(no_dfu_device) << QStringList();
        // A comma inside the quotes does not end the field, so the device is readable. Only its
        // use as a -S argument is ruled out.
        QTest::newRow("serial with a comma")
            << device(QStringLiteral("AB,D")) << int(one_dfu_device)
            << QStringList { QStringLiteral("AB,D") };
        QTest::newRow("empty serial") << device(QString()) << int(no_dfu_device) << QStringList();
    }

    void parse()
    {
        QFETCH(QString, output);
        QFETCH(int, classification);
        QFETCH(QStringList, serials);
        const DeviceListParse parsed = parse_device_list(output);
        QCOMPARE(int(parsed.classification), classification);
        QCOMPARE(parsed.serials, serials);
    }

    void line_without_serial_is_logged()
    {
        LogRecorder log;
        // Everything from the comma before serial on is cut out, leaving a line that starts like a
        // listing line but lacks its last field.
        const QString bad
            = line(QStringLiteral("X"), 1).replace(QLatin1String(", serial=\"X\""), QString());
        // The bad line stands between two whole devices, and the result is still no_dfu_device:
        // one unreadable line spoils the serial view of the whole listing. The recorder has to
        // exist before this call to catch the message.
        QCOMPARE(parse_device_list(device(a) + bad + device(b)).classification, no_dfu_device);
        const QStringList debug = log.texts(QtDebugMsg);
        // Exactly one debug message is expected, so the eight good lines must log nothing at that
        // level. It must carry the line itself, recognised by alt=1, which only the bad line is
        // checked for.
        QCOMPARE(debug.size(), 1);
        QVERIFY2(debug.first().contains(QLatin1String("alt=1")), qPrintable(debug.first()));
        QVERIFY(!debug.first().contains(QLatin1String("serial=")));
    }

    // By port, devices with equal, non-hexadecimal or missing serial numbers stay apart, and one
    // with the wrong number of lines is listed as incomplete.
    void devices_by_port()
    {
        // Works on a copy and replaces the path in all lines of the text, so a whole device moves
        // to the new port. It depends on line() writing path="1-2.1"; with another spelling there
        // the text would come back unchanged.
        const auto at = [](const QString &text, const QString &path) {
            return QString(text).replace(QLatin1String("path=\"1-2.1\""),
                                         QStringLiteral("path=\"%1\"").arg(path));
        };
        // Five groups of lines give four devices. The first two share a serial and differ by port
        // only, UNKNOWN is kept as a device, and the last group has foreign ids and is left out.
        const QString output = banner_0_11 + device(a) + at(device(a), QStringLiteral("1-2.4"))
            + at(device(QStringLiteral("UNKNOWN")), QStringLiteral("3-1"))
            + at(device(b, 3), QStringLiteral("1-2.2"))
            + at(line(b, 0, QStringLiteral("0100"), QStringLiteral("1209:df11")),
                 QStringLiteral("1-9"));
        const QList<ListedDevice> devices = parse_device_list(output).devices;
        QCOMPARE(devices.size(), 4);
        const QStringList expected[] = {
            { "1-2.1", a, "4" }, { "1-2.4", a, "4" }, { "3-1", "UNKNOWN", "4" }, { "1-2.2", b, "3" }
        };
        // The size check above returns from the test when it fails, so the index cannot run past
        // the four expected entries.
        for (int i = 0; i < devices.size(); ++i) {
            QCOMPARE(devices.at(i).port_path, expected[i].at(0));
            QCOMPARE(devices.at(i).serial, expected[i].at(1));
            QCOMPARE(devices.at(i).line_count, expected[i].at(2).toInt());
        }
        // The device on 1-2.2 was listed with three lines, one short of a complete set, but it
        // keeps its place in the list.
        QVERIFY(!devices.at(3).complete());
        QCOMPARE(devices.at(1).selection().arguments(), QStringList({ "-p", "1-2.4", "-S", a }));
        // The serial-number view is unchanged by the second device of equal serial.
        QCOMPARE(int(parse_device_list(device(a) + at(device(a), QStringLiteral("1-2.4")))
                         .classification),
                 int(invalid_dfu_device));

        // Three refusals, of which two carry our ids. The third must be passed over, so the count
        // is 2 and the bus addresses are 5 and 7, in the order of the lines.
        const QString denied
            = QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 "
                             "(LIBUSB_ERROR_ACCESS)\n"
                             "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 "
                             "(LIBUSB_ERROR_ACCESS)\n"
                             "dfu-util: Cannot open DFU device 1209:df11 found on devnum 9 "
                             "(LIBUSB_ERROR_ACCESS)\n");
        QCOMPARE(count_access_denied(denied), 2);
        QCOMPARE(access_denied_devnums(denied), QList<int>({ 5, 7 }));
        QCOMPARE(count_access_denied(QString()), 0);
    }

    // Each dfu-util version's words for a refused open and a held device.
    void hints_data()
    {
        QTest::addColumn<QString>("errors");
        QTest::addColumn<int>("hint");
        QTest::addColumn<int>("denied");
        // The bus address of the refused device, -1 when the line names none.
        QTest::addColumn<int>("devnum");
        QTest::newRow("0.11 access") << "dfu-util: Cannot open DFU device 0483:df11 found on "
                                        "devnum 5 (LIBUSB_ERROR_ACCESS)\n"
                                     << int(access_denied) << 1 << 5;
        // The refusal counts although no cause is given, but no bus address can be read from it:
        // the count is 1 and the address list is empty, so a caller cannot rely on the two having
        // the same length.
        QTest::newRow("0.9 and 0.10 access, no cause")
            << "dfu-util: Cannot open DFU device 0483:df11\n"
            << int(access_denied) << 1 << -1;
        QTest::newRow("another device's refused open")
            << "dfu-util: Cannot open DFU device 1209:df11\n"
            << int(no_hint) << 0 << -1;
        // Once a cause is printed it decides: a device that went away is not a matter of access
        // rights, so there is neither a hint nor a count.
        QTest::newRow("0.11 open failing for another cause")
            << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 "
               "(LIBUSB_ERROR_NO_DEVICE)\n"
            << int(no_hint) << 0 << -1;
        QTest::newRow("0.10 and 0.11 busy")
            << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << int(device_busy) << 0 << -1;
        // A failed claim without a cause is taken as a busy device; the next row shows that a
        // stated cause other than BUSY takes the hint away again.
        QTest::newRow("0.9 busy, no cause") << "dfu-util: Cannot claim interface\n"
                                            << int(device_busy) << 0 << -1;
        QTest::newRow("claim failing for another cause")
            << "dfu-util: Cannot claim interface - LIBUSB_ERROR_NO_DEVICE\n"
            << int(no_hint) << 0 << -1;
        QTest::newRow("nothing") << QString() << int(no_hint) << 0 << -1;
    }

    void hints()
    {
        QFETCH(QString, errors);
        QFETCH(int, hint);
        QFETCH(int, denied);
        QFETCH(int, devnum);
        QCOMPARE(int(hint_from_errors(errors)), hint);
        QCOMPARE(count_access_denied(errors), denied);
        // value(0, -1) gives the default for an empty list, which is how the table's -1 stands for
        // a line without an address.
        QCOMPARE(access_denied_devnums(errors).value(0, -1), devnum);
    }

    // The port of an unopenable bootloader, from a sysfs tree: a directory per device with its
    // devnum, idVendor and idProduct; root hubs and interfaces beside them.
    void port_by_bus_address_data()
    {
        // "name devnum vendor product" per device directory.
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QStringList>("ports");
        // Decoys for the scan. The interface entry 1-2:1.0 has address 5 and both matching ids, so
        // nothing but its name can rule it out; without that, "no match" would find a port.
        const QStringList hub_and_interface = { "usb1 1 1d6b 0002", "1-2:1.0 5 0483 df11" };
        QTest::newRow("no match") << (hub_and_interface + QStringList { "1-2.1 6 0483 df11" })
                                  << QStringList();
        // The product id is in upper case here, so the ids must be compared without regard to
        // case. The second device has the right ids at address 6 and must not match.
        QTest::newRow("one match")
            << (hub_and_interface + QStringList { "1-2.1 5 0483 DF11", "1-2.2 6 0483 df11" })
            << QStringList { "1-2.1" };
        // Bus addresses are unique within one bus only, so address 5 can exist twice. Both ports
        // are returned, and port_of must then give an empty string instead of picking one.
        QTest::newRow("two matches, on two buses")
            << QStringList { "1-2.1 5 0483 df11", "3-1 5 0483 df11" }
            << QStringList { "1-2.1", "3-1" };
        // The vendor fails on the first device and the product on the second; both ids have to
        // match at the same address.
        QTest::newRow("another vendor at the address")
            << QStringList { "1-2.1 5 1209 df11", "1-2.2 5 0483 5740" } << QStringList();
    }

    void port_by_bus_address()
    {
        QFETCH(QStringList, tree);
        QFETCH(QStringList, ports);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        for (const QString &entry : tree) {
            const QStringList field = entry.split(QLatin1Char(' '));
            const QString device = root.filePath(field.at(0));
            QVERIFY(QDir().mkpath(device));
            const char *names[] = { "devnum", "idVendor", "idProduct" };
            // Field 0 is the directory name, so the value for file i is field i + 1. Each QFile is
            // closed at the end of its turn, which flushes the content before bootloaders_at reads
            // it, and the line feed is there as in real sysfs attributes.
            for (int i = 0; i < 3; ++i) {
                QFile file(device + QLatin1Char('/') + QLatin1String(names[i]));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(field.at(i + 1).toLatin1() + "\n");
            }
        }
        QCOMPARE(usb_ports::bootloaders_at(root.path(), 5), ports);
        // port_of takes no directory, so the tree has to be set through set_root before the call.
        const QString saved = usb_ports::root();
        usb_ports::set_root(root.path());
        QCOMPARE(usb_ports::port_of(5), ports.size() == 1 ? ports.first() : QString());
        usb_ports::set_root(saved);
        // No sysfs (another system): no port, and no complaint.
        QCOMPARE(usb_ports::bootloaders_at(root.filePath(QStringLiteral("missing")), 5),
                 QStringList());
    }

    // A string of the device's that holds a line feed, a quote or a control character would
    // forge lines: the device is unreadable, counted once, and never taken for another device.
    void unreadable_devices_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("readable");
        QTest::addColumn<int>("count");
        // A complete listing line for a second device, on port 1-9, up to the opening quote of its
        // serial. The closing quote comes from line() when this text is used inside a serial.
        const QString forged = QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, "
                                              "intf=0, path=\"1-9\", alt=0, name=\"@Internal "
                                              "Flash\", serial=\"");
        // The port view groups lines by path, so the second device needs a port of its own beside
        // 1-2.1.
        const QString other = QString(device(b)).replace(QLatin1String("path=\"1-2.1\""),
                                                         QLatin1String("path=\"1-3\""));
        // Each of the four real lines closes its serial properly and is followed by a forged line
        // that looks perfect. Neither the real nor the forged device may be reported as readable,
        // and the count stays 1.
        QTest::newRow("serial forging a device")
            << device(a + QStringLiteral("\"\n") + forged + QStringLiteral("FAKE")) << QStringList()
            << 1;
        QTest::newRow("serial forging a device, its own start empty")
            << device(QStringLiteral("\n") + forged + QStringLiteral("FAKE")) << QStringList() << 1;
        QTest::newRow("serial breaking onto a line of its own")
            << device(a + QStringLiteral("\"\nrest")) << QStringList() << 1;
        QTest::newRow("escape code in the serial")
            << device(QStringLiteral("32\x1b[2J76")) << QStringList() << 1;
        QTest::newRow("quote in the serial")
            << device(QStringLiteral("AB\"CD")) << QStringList() << 1;
        // Only the line of alternate setting 1 is broken; the other three are sound. That is
        // enough to make the whole device unreadable, not merely incomplete.
        QTest::newRow("line feed in an interface's name") << QString(device(a)).replace(
            QLatin1String("@Option Bytes"), QLatin1String("@Option\nBytes"))
                                                          << QStringList() << 1;
        // The damage stays with its own port: the device on 1-3 remains readable, and the
        // unreadable one still adds to the count, giving 2.
        QTest::newRow("a sound device beside an unreadable one")
            << other + device(QStringLiteral("AB\"CD")) << QStringList { b } << 2;
        QTest::newRow("sound devices") << device(a) + other << QStringList { a, b } << 2;
        // Where the runner left text out of a listing that did not end, it says so in a line.
        QTest::newRow("text left out after a device")
            << device(a) + QStringLiteral("[... 1234 bytes left out ...]\n") << QStringList { a }
            << 1;
    }

    void unreadable_devices()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, readable);
        QFETCH(int, count);
        // Filled by hand with exit code 0, as if the tool had ended well, so that only the text
        // decides the result.
        DeviceListing listing;
        listing.exit_code = 0;
        listing.parse = parse_device_list(banner_0_9 + output);
        const PortListing ports = listing.port_listing();
        QStringList serials;
        for (const ListedDevice &device : ports.devices) {
            QVERIFY(device.complete());
            serials << device.serial;
        }
        QCOMPARE(serials, readable);
        QCOMPARE(ports.count, count);
        // An unreadable device must be reported exactly when fewer devices are readable than
        // counted: with one readable out of two it is, with two out of two it is not.
        QCOMPARE(ports.unreadable > 0, readable.size() < count);
        // Whenever the listing claims exactly one device, that device must be a readable one; a
        // single unreadable device may not pass for it.
        QVERIFY(listing.device_list().not_exactly_one || readable.size() == 1);
        // The hint is checked only where the unreadable device is the sole one counted.
        if (readable.size() < count && count == 1)
            QCOMPARE(int(listing.device_list().hint), int(unreadable_device));
    }

    // Both programs count the attached bootloaders one way: an unopenable one beside an
    // openable one makes two, and neither program takes the openable one for the only one.
    void one_count_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("denied");
        QTest::addColumn<int>("count");
        QTest::newRow("one") << device(a) << 0 << 1;
        QTest::newRow("one, another not openable") << device(a) << 1 << 2;
        // The count is 1, yet not_exactly_one must be true, since the one device present cannot be
        // used.
        QTest::newRow("none openable") << QString() << 1 << 1;
        QTest::newRow("two") << device(a) + device(b) << 0 << 2;
        // Eight lines are more than one device can have, so both views count 2 and not_exactly_one
        // follows, although only one serial appears.
        QTest::newRow("one with too many lines") << device(a, 8) << 0 << 2;
    }

    void one_count()
    {
        QFETCH(QString, output);
        QFETCH(int, denied);
        QFETCH(int, count);
        DeviceListing listing;
        listing.exit_code = 0;
        listing.access_denied = denied;
        listing.parse = parse_device_list(output);
        QCOMPARE(listing.device_list().count, count);
        QCOMPARE(listing.port_listing().count, count);
        // Two conditions, because the count alone does not suffice: with nothing listed and one
        // refusal the count is 1, and only denied > 0 tells it from a usable device.
        QCOMPARE(listing.device_list().not_exactly_one, count != 1 || denied > 0);
    }

    // A serial that cannot name the device to the tool is left out; the port names it.
    void selection_arguments_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QStringList>("arguments");
        const QStringList port { "-p", "1-2.1" };
        QTest::newRow("hexadecimal") << a << port + QStringList { "-S", a };
        QTest::newRow("other characters") << "SN-0042" << port + QStringList { "-S", "SN-0042" };
        // dfu-util prints UNKNOWN where it could not read a serial, so passing it back as -S would
        // look for a device of that name.
        QTest::newRow("UNKNOWN") << "UNKNOWN" << port;
        QTest::newRow("empty") << QString() << port;
        // dfu-util's -S option uses a comma to separate two serials, so one that contains a comma
        // cannot be passed whole.
        QTest::newRow("comma") << "AB,CD" << port;
        QTest::newRow("quote") << "AB\"CD" << port;
    }

    void selection_arguments()
    {
        QFETCH(QString, serial);
        QFETCH(QStringList, arguments);
        QCOMPARE((DeviceSelection { QStringLiteral("1-2.1"), serial }).arguments(), arguments);
    }

    void list_devices_through_the_simulator_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("not_exactly_one");
        QTest::addColumn<QStringList>("serials");
        QTest::newRow("upgradable") << "upgradable" << false << QStringList { a };
        QTest::newRow("no_device") << "no_device" << true << QStringList();
        // The order is that of the tool's output, b before a; the list is not sorted.
        QTest::newRow("two_devices") << "two_devices" << true << QStringList { b, a };
        QTest::newRow("eight_lines") << "eight_lines" << true << QStringList { a };
    }

    void list_devices_through_the_simulator()
    {
        QFETCH(QString, config);
        QFETCH(bool, not_exactly_one);
        QFETCH(QStringList, serials);
        // The session is a named local so that it lives until list_devices has returned; its setup
        // code is checked first, so a failed setup is not mistaken for a wrong listing.
        SimulatorSession session(config);
        QCOMPARE(session.setup_code(), 0);
        const DeviceList list = list_devices();
        QCOMPARE(list.not_exactly_one, not_exactly_one);
        QCOMPARE(list.serials, serials);
    }

    void failed_list_command_is_not_parsed()
    {
        DfuTool tool;
        // With sh -c the first argument after the script becomes $0, so the shell prints a sound
        // one-device listing and then exits with 74. The '%s' format keeps printf from
        // interpreting the text. Only the exit code can make the result empty.
        tool.set_command(
            cmd_list,
            { QStringLiteral("/bin/sh"),
              { QStringLiteral("-c"), QStringLiteral("printf '%s' \"$0\"; exit 74"), device(a) } });
        const ToolScope installed(tool);
        const DeviceList list = list_devices();
        QVERIFY(list.not_exactly_one);
        QVERIFY(list.serials.isEmpty());
    }

    // A tool that does not start is no empty listing: the hint says so, with the system's words.
    void tool_that_cannot_start_is_told()
    {
        QTemporaryDir dir;
        DfuTool tool;
        // The name lies in a temporary directory just created and still empty, so the program is
        // sure not to exist on the machine that runs the test.
        tool.set_command(cmd_list, { dir.filePath(QStringLiteral("missing-dfu-util")), {} });
        const ToolScope installed(tool);
        const DeviceList list = list_devices();
        QVERIFY(list.not_exactly_one);
        QCOMPARE(int(list.hint), int(tool_cannot_start));
        QVERIFY2(!list.errors.isEmpty(), "no reason given");
    }
};

// The guiless main makes a QCoreApplication, so no display is needed. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_DeviceDiscovery)
#include "tst_devicediscovery.moc"
