// usbemu-ctl: sets up and inspects the emulated DFU bootloaders without dfu-util.

#include "devicestate.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using usbemu::DeviceState;

namespace {

// Sets up and inspects emulated USB devices whose state lives under one root directory. main
// parses the options, then takes the command through stages whose order matters: commands that
// need no existing device, the lookup of the device by number, remove and serial, and last the
// commands that run under that device's lock. A command name with the wrong number of arguments
// matches no branch and ends in the usage text. The exit code is 0 for success, 1 for a failure or
// a "no" from present, and 2 for wrong usage.
const char usage[]
    = "usage: usbemu-ctl [--state DIR] [--device N] COMMAND [ARGS]\n"
      "The state directory defaults to $VELKORA_USBEMU_STATE, the device to 1.\n"
      "\n"
      "  init [SERIAL]             remove all devices, create device 1 (erased, attached)\n"
      "  add [SERIAL]              add a device with the next free number and print it\n"
      "  remove                    remove the device\n"
      "  serial SERIAL             set the serial number string\n"
      "  id VID PID RELEASE        set idVendor, idProduct, bcdDevice (hex)\n"
      "  port BUS-PORT[.PORT...]   set the USB port path, e.g. 1-2.3 (default 1-2.N)\n"
      "  address ADDR              set the device address on its bus, 1-127 (default 4+N)\n"
      "  write-otp FILE [OFFSET]   store FILE in the OTP area (512 + 16 bytes)\n"
      "  write-flash FILE [OFFSET] store FILE in flash (1 MiB) as it is\n"
      "  erase-flash               set all of flash to 0xFF\n"
      "  read-flash FILE [LENGTH [OFFSET]]  write flash contents to FILE (default: all)\n"
      "  read-otp FILE             write the OTP area to FILE\n"
      "  detach | attach           unplug or plug in the device (attach also ends an absence)\n"
      "  leave-time MS             absence after leaving DFU mode (default 1500, -1: until\n"
      "                            attach)\n"
      "  timing realistic|off      erase, programming and USB transfers take as long as on\n"
      "                            an STM32F405, or little (off, the default); without --device\n"
      "                            for all devices, with it for that one (timing global:\n"
      "                            follow the setting for all again)\n"
      "  access allow|deny|busy    deny: opening the device fails with LIBUSB_ERROR_ACCESS;\n"
      "                            busy: claiming it fails with LIBUSB_ERROR_BUSY\n"
      "  dfu-state STATE STATUS    the DFU state and status the next run finds (e.g. 10 10)\n"
      "  fault OP MODE [BLOCK [TIMES [ABSENT_MS]]]\n"
      "                            OP: flash-read flash-write otp-read otp-write leave\n"
      "                            MODE: stall error vanish; BLOCK: 2048-byte block of the\n"
      "                            memory, -1 any (default); TIMES: default 1, -1 always;\n"
      "                            ABSENT_MS: after vanish, default -1 (until attach)\n"
      "  clear-faults              remove all faults\n"
      "  present                   exit 0 if the device is on the bus now, 1 if not\n"
      "  bus-nodes DIR             until killed: keep DIR/BBB/DDD (bus, address) for every\n"
      "                            device on the bus, as /dev/bus/usb has them (checked\n"
      "                            every 2 ms); takes no --device\n"
      "  show                      print the device's settings\n";

// The nodes of the devices on the bus now, as "BBB/DDD".
std::set<std::string> present_nodes(const std::string &root)
{
    // A set, so that keep_bus_nodes can compare two passes by lookup.
    std::set<std::string> nodes;
    for (const DeviceState &d : DeviceState::list(root)) {
        if (!d.present())
            continue;
        char node[16];
        // Bus 1 and address 5 give "001/005". Zero padding keeps the bus part three characters
        // long, which keep_bus_nodes counts on when it cuts the directory name out of the node.
        std::snprintf(node, sizeof node, "%03d/%03d", d.port_path().bus, d.address());
        nodes.insert(node);
    }
    return nodes;
}

// Mirrors the devices' presence as device nodes, so that a watch of the bus sees them come and
// go when their absences end by time, too.
int keep_bus_nodes(const std::string &root, const std::string &dir)
{
    // What the previous pass left in dir. It starts empty, so the first pass creates a node for
    // every device present.
    std::set<std::string> shown;
    for (;;) {
        const std::set<std::string> now = present_nodes(root);
        // Nodes that are gone are removed before new ones appear, so a device that moves from
        // address 5 to 6 is not seen at both. The bus directories stay.
        for (const std::string &node : shown)
            if (!now.count(node))
                std::remove((dir + "/" + node).c_str());
        for (const std::string &node : now) {
            // A node that is already shown is left alone. Creating it again on each pass would
            // look like a change to a watch of the directory.
            if (shown.count(node))
                continue;
            ::mkdir(dir.c_str(), 0755);
            ::mkdir((dir + "/" + node.substr(0, 3)).c_str(), 0755);
            // The temporary stream creates an empty regular file and closes it at once; only the
            // name matters.
            std::ofstream((dir + "/" + node).c_str());
        }
        shown = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Returns 1 so that callers can write "return fail(...)". The message goes to stderr, which keeps
// stdout for results such as the number printed by add.
int fail(const std::string &message)
{
    std::fprintf(stderr, "usbemu-ctl: %s\n", message.c_str());
    return 1;
}

// Base 0 takes the form from the prefix: "16" and "0x10" are both sixteen, "010" is eight. The
// whole text must be a number: "12x" returns false, though *value is 12 by then. The test of *text
// catches the empty string, where strtol also stops at the terminator. A number out of range is
// clamped to the limits of long and still returns true.
bool to_long(const char *text, long *value)
{
    char *end = nullptr;
    *value = std::strtol(text, &end, 0);
    return *text && !*end;
}

bool read_file(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Copies the bytes unchanged, since the stream is binary. An empty file gives an empty string
    // and counts as read.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers all three steps.
    return bool(out.flush());
}

// Two devices can share neither a port nor an address on the same bus.
std::string clash(const DeviceState &dev, const std::string &root)
{
    // Returns the reason for the first clash found, or an empty string when the place is free. The
    // device itself is skipped by number, as it would always clash with its own port.
    for (const DeviceState &other : DeviceState::list(root)) {
        if (other.number() == dev.number())
            continue;
        if (other.port_text() == dev.port_text())
            return "port " + dev.port_text() + " is taken by device "
                + std::to_string(other.number());
        // The same address on two different buses is allowed, so the bus has to match too.
        if (other.port_path().bus == dev.port_path().bus && other.address() == dev.address())
            return "address " + std::to_string(dev.address()) + " on bus "
                + std::to_string(dev.port_path().bus) + " is taken by device "
                + std::to_string(other.number());
    }
    return std::string();
}

// Sets key to value unless the device would then clash with another one.
int set_place(const DeviceState &dev, const std::string &root, const std::string &key,
              const std::string &value)
{
    // main already holds the lock on the device's directory here, so the order is device first,
    // then root. Keep that order wherever both are taken.
    usbemu::DeviceLock lock(root); // no other place changes between the check and the write
    const std::string old = dev.get(key);
    if (!dev.set(key, value))
        return fail("cannot write");
    // The new value is written before the check because clash asks dev itself for its port and
    // address. A new port can clash by address too, when it moves the device to another bus.
    const std::string problem = clash(dev, root);
    if (problem.empty())
        return 0;
    // An empty old value means that the default applied, so the file is removed to bring the
    // default back. Example: device 2 has no port set and asks for 1-2.1, the default of device 1;
    // the file goes again and device 2 is back at 1-2.2.
    if (old.empty())
        std::remove((dev.dir() + "/" + key).c_str());
    else
        dev.set(key, old);
    return fail(problem);
}

int remove_all(const std::string &root)
{
    // Stops at the first device that cannot be removed; those before it are gone already.
    for (const DeviceState &d : DeviceState::list(root)) {
        if (!d.remove())
            return fail("cannot remove " + d.dir());
    }
    return 0;
}

int store(const DeviceState &dev, const usbemu::Region &region, const char *file,
          const char *offset_text)
{
    std::string bytes;
    long offset = 0;
    if (!read_file(file, &bytes))
        return fail(std::string("cannot read ") + file);
    // The offset is optional: null leaves it at 0. Negative values are refused before the cast
    // below would turn them into huge ones.
    if (offset_text && (!to_long(offset_text, &offset) || offset < 0))
        return fail("bad offset");
    // The end may touch the end of the region. With the 528 bytes of the OTP area, 16 bytes at
    // offset 512 fit and 17 do not.
    if (size_t(offset) + bytes.size() > region.size)
        return fail("does not fit into the memory");
    return dev.write_memory(region, uint32_t(offset), bytes.data(), bytes.size())
        ? 0
        : fail("cannot write the memory");
}

int fetch(const DeviceState &dev, const usbemu::Region &region, const char *file, long length,
          long offset)
{
    // The signs are tested first, because the casts would turn a negative number into a huge one.
    // A length of 0 is allowed and writes an empty file.
    if (offset < 0 || length < 0 || size_t(offset) + size_t(length) > region.size)
        return fail("range outside the memory");
    std::string bytes(size_t(length), '\0');
    // The output file is opened only after the read has succeeded, so a failed read leaves an
    // existing file as it was.
    if (!dev.read_memory(region, uint32_t(offset), &bytes[0], bytes.size()))
        return fail("cannot read the memory");
    return write_file(file, bytes) ? 0 : fail(std::string("cannot write ") + file);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string root = usbemu::state_root();
    long number = 1;
    bool device_given = false;
    int i = 1;
    // Each option takes a value, hence the step of two and the test of i + 1. An unknown option or
    // a bad device number ends the loop and is then taken for the command, which matches none.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!std::strcmp(argv[i], "--state"))
            root = argv[i + 1];
        else if (!std::strcmp(argv[i], "--device") && to_long(argv[i + 1], &number) && number > 0)
            device_given = true;
        else
            break;
    }
    if (i >= argc || root.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string cmd = argv[i];
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    // Gives null for an argument that was left out, which store and the optional numbers below
    // rely on.
    auto arg = [&](size_t k) { return k < args.size() ? args[k].c_str() : nullptr; };

    const std::string global_timing = root + "/timing";
    if (cmd == "bus-nodes" && args.size() == 1 && !device_given)
        return keep_bus_nodes(root, args[0]);
    if (cmd == "init") {
        if (int r = remove_all(root))
            return r;
        // Puts the timing for all devices back to its default. The result is ignored, since the
        // file need not exist.
        std::remove(global_timing.c_str());
        return DeviceState::create(root, 1, arg(0) ? arg(0) : "") ? 0 : fail("cannot create");
    }
    if (cmd == "add") {
        // Another process adding at the same time may take the number first; then try the next.
        for (int attempt = 0; attempt < 10; ++attempt) {
            // One more than the last device listed, which counts on list giving ascending numbers.
            // Gaps are not filled: devices 1 and 3 lead to 4. The list is read again on each
            // attempt to see what another process has added.
            int next = 1;
            for (const DeviceState &d : DeviceState::list(root))
                next = d.number() + 1;
            if (DeviceState::create(root, next, arg(0) ? arg(0) : "")) {
                std::printf("%d\n", next);
                return 0;
            }
            // Beyond the limit another attempt would not help.
            if (next > usbemu::max_devices)
                break;
        }
        return fail("cannot create");
    }

    // Shared by the two timing branches: the one here for all devices, which needs no device to
    // exist, and the later one for a single device.
    const bool timing_mode = args.size() == 1 && (args[0] == "realistic" || args[0] == "off");
    if (cmd == "timing" && !device_given && timing_mode)
        return usbemu::write_text_file(global_timing, args[0] + "\n") ? 0 : fail("cannot write");

    // Stays without a directory when no listed device has the number, which is how the test below
    // recognises a missing one.
    DeviceState dev;
    for (const DeviceState &d : DeviceState::list(root)) {
        if (d.number() == number)
            dev = d;
    }
    if (dev.dir().empty())
        return fail("no device " + std::to_string(number) + " in " + root + " (run init)");
    long v = 0, w = 0;

    // remove does away with the directory that the lock below is for, so it is handled before that
    // lock is taken.
    if (cmd == "remove" && args.empty())
        return dev.remove() ? 0 : fail("cannot remove " + dev.dir());
    if (cmd == "serial" && args.size() == 1)
        return dev.set("serial", args[0]) ? 0 : fail("cannot write");
    // Held until main returns, so the reading commands below, such as show, run under it too.
    usbemu::DeviceLock lock(dev.dir()); // commands that write several files do so as one
    if (cmd == "id" && args.size() == 3)
        return dev.set("vid", args[0]) && dev.set("pid", args[1]) && dev.set("release", args[2])
            ? 0
            : fail("cannot write");
    if (cmd == "port" && args.size() == 1) {
        usbemu::PortPath path;
        if (!usbemu::parse_port_path(args[0], &path))
            return fail("bad port path (BUS-PORT[.PORT...], numbers 1-255, at most 7 ports)");
        return set_place(dev, root, "port", args[0]);
    }
    if (cmd == "address" && args.size() == 1) {
        if (!to_long(arg(0), &v) || v < 1 || v > 127)
            return fail("bad address (1-127)");
        // Stores the parsed number rather than the text, so "0x10" is kept as "16".
        return set_place(dev, root, "address", std::to_string(v));
    }
    if (cmd == "write-otp" && (args.size() == 1 || args.size() == 2))
        return store(dev, usbemu::otp_region, arg(0), arg(1));
    if (cmd == "write-flash" && (args.size() == 1 || args.size() == 2))
        return store(dev, usbemu::flash_region, arg(0), arg(1));
    if (cmd == "erase-flash" && args.empty())
        return dev.fill_memory(usbemu::flash_region, 0xff) ? 0 : fail("cannot write");
    if (cmd == "read-flash" && !args.empty() && args.size() <= 3) {
        // LENGTH comes before OFFSET, so an offset always has an explicit length with it:
        // "read-flash out 16 0x100" reads bytes 256 to 271.
        long length = usbemu::flash_region.size, offset = 0;
        if ((arg(1) && !to_long(arg(1), &length)) || (arg(2) && !to_long(arg(2), &offset)))
            return fail("bad number");
        return fetch(dev, usbemu::flash_region, arg(0), length, offset);
    }
    if (cmd == "read-otp" && args.size() == 1)
        return fetch(dev, usbemu::otp_region, arg(0), usbemu::otp_region.size, 0);
    if (cmd == "detach" && args.empty())
        return dev.set("attached", "0") ? 0 : fail("cannot write");
    if (cmd == "attach" && args.empty()) {
        dev.attach();
        return 0;
    }
    // The number is parsed in the condition, so a bad one leads to the usage text and exit code 2.
    // A value of -1 is not mistaken for an option, as option parsing stopped at the command.
    if (cmd == "leave-time" && args.size() == 1 && to_long(arg(0), &v))
        return dev.set_int("leave_ms", v) ? 0 : fail("cannot write");
    // Without a file of its own the device follows the setting for all, so a file that was never
    // there counts as success.
    if (cmd == "timing" && args.size() == 1 && args[0] == "global")
        return std::remove((dev.dir() + "/timing").c_str()) == 0 || errno == ENOENT
            ? 0
            : fail("cannot write");
    // Reached only with --device, since the branch for all devices has returned otherwise.
    if (cmd == "timing" && timing_mode)
        return dev.set("timing", args[0]) ? 0 : fail("cannot write");
    if (cmd == "access" && args.size() == 1
        && (args[0] == "allow" || args[0] == "deny" || args[0] == "busy"))
        return dev.set("access", args[0]) ? 0 : fail("cannot write");
    if (cmd == "dfu-state" && args.size() == 2 && to_long(arg(0), &v) && to_long(arg(1), &w))
        return dev.set_int("dfu_state", v) && dev.set_int("dfu_status", w) ? 0
                                                                           : fail("cannot write");
    if (cmd == "fault" && args.size() >= 2 && args.size() <= 5) {
        // Arguments left out keep the defaults of Fault. "fault flash-write stall 3 2" hits block
        // 3, bytes 6144 to 8191 of flash, two times.
        usbemu::Fault f;
        f.op = args[0];
        f.mode = args[1];
        const bool known_op = f.op == "flash-read" || f.op == "flash-write" || f.op == "otp-read"
            || f.op == "otp-write" || f.op == "leave";
        const bool known_mode = f.mode == "stall" || f.mode == "error" || f.mode == "vanish";
        if (!known_op || !known_mode || (arg(2) && !to_long(arg(2), &f.block))
            || (arg(3) && !to_long(arg(3), &f.times)) || (arg(4) && !to_long(arg(4), &f.absent_ms)))
            return fail("bad fault; see usbemu-ctl without arguments");
        return dev.add_fault(f) ? 0 : fail("cannot write");
    }
    if (cmd == "clear-faults" && args.empty())
        return dev.set_faults({}) ? 0 : fail("cannot write");
    // Exit code 1 without a message is the answer "no" here; a device that does not exist also
    // gives 1, but with a message from the lookup.
    if (cmd == "present" && args.empty())
        return dev.present() ? 0 : 1;
    if (cmd == "show" && args.empty()) {
        // One key=value pair to a line. The second argument of each get is what is printed while
        // the key has not been set.
        std::printf("device=%d\npresent=%d\nserial=%s\nid=%04x:%04x\nrelease=%04x\n"
                    "port=%s\naddress=%d\ntiming=%s\n"
                    "attached=%s\nleave_ms=%ld\naccess=%s\ndfu_state=%ld\ndfu_status=%ld\n"
                    "pointer=%s\n",
                    dev.number(), dev.present() ? 1 : 0, dev.serial().c_str(), dev.vendor(),
                    dev.product(), dev.release(), dev.port_text().c_str(), dev.address(),
                    dev.realistic_timing() ? "realistic" : "off", dev.get("attached", "1").c_str(),
                    dev.get_int("leave_ms", usbemu::default_leave_ms),
                    dev.get("access", "allow").c_str(), dev.get_int("dfu_state", usbemu::dfuIDLE),
                    dev.get_int("dfu_status", usbemu::statusOK),
                    dev.get("pointer", "0x08000000").c_str());
        // The fields come in the order in which the fault command takes them, so a line can be
        // passed back to it.
        for (const usbemu::Fault &f : dev.faults())
            std::printf("fault=%s %s %ld %ld %ld\n", f.op.c_str(), f.mode.c_str(), f.block, f.times,
                        f.absent_ms);
        return 0;
    }
    std::fputs(usage, stderr);
    return 2;
}
