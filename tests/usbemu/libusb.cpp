// A stand-in for libusb-1.0.so.0 that emulates STM32F4 system-memory DFU bootloaders for
// dfu-util. It implements the libusb calls dfu-util makes against the public libusb.h, and the
// USB DFU 1.1 / DfuSe protocol as the ROM bootloader answers it. Device state lives in files
// (devicestate.h), so a device keeps its memories and settings between dfu-util runs.

#include "devicestate.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using usbemu::DeviceState;
using usbemu::Fault;
using usbemu::Region;

// Answers libusb calls from files in the device directories and from one Machine per device, kept
// in a process-wide map. A control transfer first checks that the device is still attached, then
// either serves a standard descriptor request or claims interface 0 and goes through dfu_request
// to download, upload or get_status. A download only stores its bytes: the next status poll
// announces dfuDNBUSY and the one after that does the work. Taking the claim reloads the Machine
// from disk, and ending the claim, closing the handle or a normal process exit writes it back. A
// device that drops off leaves its Machine marked gone, which blocks its open handles until
// libusb_open starts a new one.
struct libusb_context {
    int unused = 0;
};

// A listed device, counted by refs: the device list holds the first reference and each open handle
// one more. libusb_get_device_list fills it by position, so the order of the fields matters.
struct libusb_device {
    int refs = 1;
    DeviceState state;
    // Read once when listed: a device does not move while this process looks at it.
    usbemu::PortPath port;
    int address = 0;
};

// An open device. It owns one reference to dev, taken in libusb_open and given back in
// libusb_close, so dev outlives a freed device list.
struct libusb_device_handle {
    libusb_device *dev = nullptr;
    int alt = 0;
    int claim = -1; // the claim of interface 0 (DeviceState::claim)
};

namespace {

// Sizes the raw configuration descriptor, the parsed one and the range check on alternate
// settings. Each alternate setting needs its own name in strings, from index 4 on.
constexpr int num_alts = 4;
// Indexed by the string numbers in the descriptors: 1 to 3 come from the device descriptor, 4 +
// alt from the alternate settings. dfu-util reads the memory layout out of the names that start
// with "@", so they must agree with the Region constants: 4 x 16K + 64K + 7 x 128K is the 1024K of
// flash_region.
const char *const strings[] = {
    nullptr,
    "STMicroelectronics",
    "STM32  BOOTLOADER",
    nullptr, // serial, per device
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};
constexpr int num_strings = int(sizeof strings / sizeof strings[0]);

// bLength, DFU FUNCTIONAL, bmAttributes (download, upload, will detach), wDetachTimeOut 255,
// wTransferSize 2048, bcdDFUVersion 1.1a.
const unsigned char functional_descriptor[9]
    = { 9, 0x21, 0x0b, 0xff, 0x00, 0x00, 0x08, 0x1a, 0x01 };

// The values are the request numbers sent on the bus, so they cannot be renumbered.
enum : uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

// What the bootloader does with a download once the host polls its status.
enum class Pending { none, command, data, leave };

// The bootloader's DFU state machine for one device within this process. It is loaded from the
// device directory on first use and written back when it changed and the device is still there.
struct Machine {
    // Also set on a machine that is gone, to keep machine_of from reading the device's files
    // again.
    bool loaded = false;
    // Set by set_state and cleared only by a save that succeeded, so a failed save is tried again
    // at the next chance.
    bool dirty = false;
    bool gone = false; // dropped off the bus while this process watched
    int state = usbemu::dfuIDLE;
    int status = usbemu::statusOK;
    // The base that block numbers count from: block n addresses pointer + (n - 2) * 2048. It moves
    // only by the set-address command, a reload or a reset, not by the transfers themselves.
    uint32_t pointer = 0x08000000u;
    // Work accepted by download and not yet done. This field, data and block live only in this
    // process; save writes just state, status and pointer.
    Pending pending = Pending::none;
    std::vector<unsigned char> data;
    uint16_t block = 0;
    bool realistic = false; // DeviceState::realistic_timing
    std::chrono::steady_clock::time_point busy_until; // end of the pending erase or programming
};

// Keyed by device directory, so handles to the same device share one machine. References into the
// map stay valid while other devices are added, but claim erases the entry, so a Machine reference
// must not be kept across a call to it.
std::map<std::string, Machine> machines;

// Appends one line to the file named by trace_env, or does nothing if it is unset or cannot be
// opened. The file is tried once per process. The arguments must match the format as with printf.
void trace(const char *format, ...)
{
    static FILE *out = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (const char *path = std::getenv(usbemu::trace_env))
            out = std::fopen(path, "a");
    }
    if (!out)
        return;
    // Wall-clock milliseconds, so that a bench can set the emulator's steps beside its own.
    std::fprintf(out, "%lld ",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fputc('\n', out);
    // Flushed line by line, so that the trace is complete up to the last step even if the process
    // is killed.
    std::fflush(out);
}

// Gives the device's machine and loads it from disk on first use. The timing setting is read at
// the same moment, so a change to it shows only after a reload, such as the one in claim.
Machine &machine_of(const DeviceState &dev)
{
    Machine &m = machines[dev.dir()];
    if (!m.loaded) {
        m.loaded = true;
        dev.load_dfu(&m.state, &m.status, &m.pointer);
        m.realistic = dev.realistic_timing();
    }
    return m;
}

void save(const DeviceState &dev, Machine &m)
{
    // A machine that is gone must not be written: the device restarts its state when it leaves the
    // bus, and a late save would bring the old state back.
    if (m.dirty && !m.gone && dev.save_dfu(m.state, m.status, m.pointer))
        m.dirty = false;
}

// Ends the handle's claim, after saving what the claim protected.
void release_claim(libusb_device_handle *h)
{
    if (h->claim < 0)
        return;
    // The save comes before the descriptor is closed. Once the claim is free another process may
    // load the state, and it would read the old one.
    save(h->dev->state, machine_of(h->dev->state));
    close(h->claim);
    h->claim = -1;
}

// A process that ends without closing its handles (dfu-util's error exits) still leaves the
// bootloader in the state it reached, as a real device would stay.
struct SaveAtExit {
    // Runs on a normal exit, while descriptors of unclosed handles are still open and their claims
    // still held. The object is defined after machines, so it is destroyed first and the map is
    // still intact here.
    ~SaveAtExit()
    {
        for (auto &entry : machines) {
            DeviceState dev(entry.first, 0);
            save(dev, entry.second);
        }
    }
} save_at_exit;

// Also what gets a changed pointer saved: pointer has no mark of its own, so code that moves it
// must call this afterwards.
void set_state(Machine &m, int state, int status)
{
    m.state = state;
    m.status = status;
    m.dirty = true;
}

// Refuses a request as a stalled endpoint does. The machine stays in dfuERROR, where download and
// upload stall again, until the host sends DFU_CLRSTATUS or the bootloader restarts.
int stall(Machine &m)
{
    set_state(m, usbemu::dfuERROR, usbemu::errSTALLEDPKT);
    return LIBUSB_ERROR_PIPE;
}

// Takes the device off the bus and replaces the machine with an empty one marked gone. State,
// pending work and data are lost, so a caller must build its reply from m before calling this.
void drop_off(const DeviceState &dev, Machine &m, long absent_ms)
{
    trace("dev%d drops off the bus for %ld ms", dev.number(), absent_ms);
    dev.go_absent(absent_ms);
    m = Machine();
    m.loaded = true;
    m.gone = true;
}

// The first half of a fault's op, as in "flash" + "-write". It compares addresses, not contents,
// so it relies on region_at returning pointers to the shared Region constants.
std::string region_name(const Region *r)
{
    if (r == &usbemu::flash_region)
        return "flash";
    if (r == &usbemu::otp_region)
        return "otp";
    if (r == &usbemu::option_region)
        return "option";
    return "feature";
}

// The first armed fault for op at block with one of modes (any mode if empty), used up by one
// firing.
bool take_fault(const DeviceState &dev, const std::string &op, long block, Fault *fired,
                const std::vector<std::string> &modes = {})
{
    if (!dev.take_fault(op, block, modes, fired))
        return false;
    trace("dev%d fault %s %s at block %ld", dev.number(), op.c_str(), fired->mode.c_str(), block);
    return true;
}

// Builds a USB string descriptor: length, type, then two bytes per character with a zero high
// byte. The length is a single byte, so text is cut at 126 characters, which gives 254 bytes. A
// smaller request gets only the first bytes, but buffer[0] still tells the full length.
int put_string(const std::string &text, unsigned char *data, uint16_t length)
{
    unsigned char buffer[255];
    const size_t chars = std::min<size_t>(text.size(), 126);
    buffer[0] = uint8_t(2 + 2 * chars);
    buffer[1] = LIBUSB_DT_STRING;
    for (size_t i = 0; i < chars; ++i) {
        buffer[2 + 2 * i] = uint8_t(text[i]);
        buffer[3 + 2 * i] = 0;
    }
    const int n = std::min<int>(buffer[0], length);
    std::memcpy(data, buffer, size_t(n));
    return n;
}

// Vendor, product and release come from the device's settings at each call; the rest is fixed.
// get_descriptor spells out the same fields as bytes, so a change here such as bcdUSB must be made
// there too.
libusb_device_descriptor device_descriptor(const DeviceState &dev)
{
    libusb_device_descriptor d {};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0100;
    d.bMaxPacketSize0 = 64;
    d.idVendor = dev.vendor();
    d.idProduct = dev.product();
    d.bcdDevice = dev.release();
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    d.bNumConfigurations = 1;
    return d;
}

std::vector<unsigned char> raw_config_descriptor()
{
    // 54 is the total length, low byte first: 9 for this header, 4 x 9 for the alternate settings
    // and 9 for the functional descriptor. It must change with num_alts, as must wTotalLength in
    // libusb_get_config_descriptor.
    std::vector<unsigned char> raw = { 9, LIBUSB_DT_CONFIG, 54, 0, 1, 1, 0, 0xc0, 50 };
    for (int alt = 0; alt < num_alts; ++alt) {
        const unsigned char intf[9]
            = { 9, LIBUSB_DT_INTERFACE, 0, uint8_t(alt), 0, 0xfe, 1, 2, uint8_t(4 + alt) };
        raw.insert(raw.end(), intf, intf + 9);
    }
    raw.insert(raw.end(), functional_descriptor, functional_descriptor + 9);
    return raw;
}

// The high byte of value is the descriptor type, the low byte its index: 0x0304 asks for string 4,
// the flash layout. Unknown types and indexes give a pipe error without touching the DFU state,
// unlike stall.
int get_descriptor(libusb_device_handle *h, uint16_t value, unsigned char *data, uint16_t length)
{
    const int type = value >> 8, index = value & 0xff;
    std::vector<unsigned char> bytes;
    if (type == LIBUSB_DT_STRING) {
        if (index == 0) {
            // String 0 is not text but the list of languages, here the single code 0x0409 for US
            // English, low byte first.
            bytes = { 4, LIBUSB_DT_STRING, 0x09, 0x04 };
        } else if (index < num_strings) {
            // The serial replaces the null entry at index 3, and index 0 was answered above, so
            // neither null in strings is turned into a std::string.
            return put_string(index == 3 ? h->dev->state.serial() : strings[index], data, length);
        } else {
            return LIBUSB_ERROR_PIPE;
        }
    } else if (type == LIBUSB_DT_DEVICE) {
        const libusb_device_descriptor d = device_descriptor(h->dev->state);
        bytes = { d.bLength,
                  d.bDescriptorType,
                  0x00,
                  0x01,
                  0,
                  0,
                  0,
                  64,
                  uint8_t(d.idVendor),
                  uint8_t(d.idVendor >> 8),
                  uint8_t(d.idProduct),
                  uint8_t(d.idProduct >> 8),
                  uint8_t(d.bcdDevice),
                  uint8_t(d.bcdDevice >> 8),
                  1,
                  2,
                  3,
                  1 };
    } else if (type == LIBUSB_DT_CONFIG && index == 0) {
        bytes = raw_config_descriptor();
    } else if (type == 0x21) {
        bytes.assign(functional_descriptor, functional_descriptor + 9);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    const int n = std::min<int>(int(bytes.size()), length);
    std::memcpy(data, bytes.data(), size_t(n));
    return n;
}

// Reads the address of a DfuSe command, low byte first: 00 00 01 08 is 0x08010000. The casts keep
// a top byte of 0x80 or more from shifting into the sign bit of an int.
uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Realistic timing. Erase and programming times are the typical ones of the STM32F405/407
// datasheet at x32 parallelism (2.7-3.6 V).
long erase_us(uint32_t sector_size)
{
    if (sector_size <= 16 * 1024)
        return 250000;
    return sector_size <= 64 * 1024 ? 550000 : 1000000;
}
constexpr long mass_erase_us = 8000000;
constexpr long program_word_us = 16;

// A data stage at full speed (12 Mbit/s): a 2048-byte block is 32 packets of 64 bytes, each
// about 70 us on the wire with its token, handshake, CRC and bit stuffing; with the setup and
// status stages and the host's scheduling into 1 ms frames that is about 2.5 ms per block.
long transfer_us(size_t bytes)
{
    // Scales the time of a full block by length: 2048 bytes take 2500 us, 512 bytes 625 us.
    return long(bytes) * 2500 / long(usbemu::transfer_size);
}

// Sleeps only under realistic timing, so callers need no check of their own.
void take_time(const Machine &m, long us)
{
    if (m.realistic && us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// How long the bootloader stays busy with the pending download.
long busy_us(const Machine &m)
{
    const std::vector<unsigned char> &c = m.data;
    // Rounds up to whole 32-bit words: 2048 bytes are 512 words, so 8192 us.
    if (m.pending == Pending::data)
        return long((c.size() + 3) / 4) * program_word_us;
    if (m.pending != Pending::command)
        return 0;
    // The same tests as in run_command, so that the time announced belongs to the work that will
    // be done. A single byte 0x41 or 0x92 erases the whole flash.
    if (c.size() == 1 && (c[0] == 0x41 || c[0] == 0x92))
        return mass_erase_us;
    const Region &flash = usbemu::flash_region;
    // An erase outside flash is refused by run_command without any work, so it takes no time. Of
    // the commands with an address only the erase is slow; setting the pointer counts as 0.
    if (c.size() != 5 || c[0] != 0x41 || usbemu::region_at(le32(&c[1])) != &flash)
        return 0;
    uint32_t start, size;
    usbemu::flash_sector(le32(&c[1]) - flash.base, &start, &size);
    return erase_us(size);
}

// A DfuSe command (download with wValue 0), executed while the device reports dfuDNBUSY.
int run_command(const DeviceState &dev, Machine &m)
{
    const std::vector<unsigned char> &c = m.data;
    if (c.size() == 5 && c[0] == 0x21) {
        const uint32_t address = le32(&c[1]);
        // The pointer must lie in a known region and stays as it was if not. Whether a block
        // beyond it still fits is checked for each transfer.
        if (!usbemu::region_at(address))
            return usbemu::errTARGET;
        m.pointer = address;
        return usbemu::statusOK;
    }
    if (c.size() == 5 && c[0] == 0x41) {
        const uint32_t address = le32(&c[1]);
        const Region &flash = usbemu::flash_region;
        if (usbemu::region_at(address) != &flash)
            return usbemu::errTARGET;
        uint32_t start, size;
        // An address anywhere in a sector erases all of it: 0x08012345 lies in the 64K sector that
        // starts at 0x08010000. The start is an offset into flash, hence the base added for the
        // trace.
        usbemu::flash_sector(address - flash.base, &start, &size);
        trace("dev%d erase sector at 0x%08X, %u bytes", dev.number(), flash.base + start, size);
        const std::string ones(size, '\xff');
        return dev.write_memory(flash, start, ones.data(), size) ? usbemu::statusOK
                                                                 : usbemu::errWRITE;
    }
    // Both forms clear flash only. After 0x92 get_status also takes the device off the bus.
    if (c.size() == 1 && (c[0] == 0x41 || c[0] == 0x92))
        return dev.fill_memory(usbemu::flash_region, 0xff) ? usbemu::statusOK : usbemu::errWRITE;
    // Reaches the host as the status of a dfuERROR state at this poll; the download that carried
    // the command was already accepted.
    return usbemu::errSTALLEDPKT;
}

// A data block (download with wValue >= 2), executed while the device reports dfuDNBUSY.
int run_write(const DeviceState &dev, Machine &m, bool *reset)
{
    // Blocks 0 and 1 do not carry data, so block 2 lands on the pointer itself. With the pointer
    // at 0x08000000, block 3 goes to 0x08000800.
    const uint32_t address = m.pointer + uint32_t(m.block - 2) * usbemu::transfer_size;
    const Region *r = usbemu::region_at(address);
    const uint32_t length = uint32_t(m.data.size());
    // Subtracting first avoids an overflow in address + length. At 0x1FFF7A00 in the OTP memory
    // 528 - 512 = 16 bytes are left, so a block of 20 is refused whole with errTARGET.
    if (!r || !r->writable || length > r->size - (address - r->base))
        return usbemu::errTARGET;
    const uint32_t offset = address - r->base;
    Fault fault;
    // Faults count blocks from the start of the region, not by the host's block number, so moving
    // the pointer does not shift them. Only "error" is asked for, which leaves "stall" and
    // "vanish" faults to download.
    if (take_fault(dev, region_name(r) + "-write", long(offset / usbemu::transfer_size), &fault,
                   { "error" }))
        return usbemu::errWRITE;
    if (r == &usbemu::option_region) {
        // New option bytes take effect through a system reset.
        *reset = true;
        // Option bytes are replaced, not programmed bit by bit, so they need no erase and no
        // verification.
        return dev.write_memory(*r, offset, m.data.data(), length) ? usbemu::statusOK
                                                                   : usbemu::errWRITE;
    }
    bool verified = false;
    // Programming can only clear bits. Writing to cells that were not erased may therefore succeed
    // and still leave other contents, which is reported as errVERIFY, while a failed file
    // operation is errWRITE.
    if (!dev.program_memory(*r, offset, m.data.data(), length, &verified))
        return usbemu::errWRITE;
    return verified ? usbemu::statusOK : usbemu::errVERIFY;
}

// Reports the state and also moves the machine on. A download needs two polls: the first goes from
// dfuDNLOAD_SYNC to dfuDNBUSY and announces the wait, the second does the work and ends in
// dfuDNLOAD_IDLE or dfuERROR. In states other than the three handled here it only reports.
int get_status(libusb_device_handle *h, Machine &m, unsigned char *data, uint16_t length)
{
    const DeviceState &dev = h->dev->state;
    uint32_t poll_ms = 0;
    bool leave_after = false;
    switch (m.state) {
    case usbemu::dfuDNLOAD_SYNC:
        set_state(m, usbemu::dfuDNBUSY, usbemu::statusOK);
        if (m.realistic) {
            // dfu-util waits bwPollTimeout before it asks again, as the bootloader wants.
            const long busy = busy_us(m);
            m.busy_until = std::chrono::steady_clock::now() + std::chrono::microseconds(busy);
            // Rounded up so that the host does not come back early: 8192 us are announced as 9 ms,
            // and a mass erase as 8000 ms.
            poll_ms = uint32_t((busy + 999) / 1000);
        } else if (m.pending == Pending::data) {
            // Without realistic timing these are token waits that keep the host's polling in its
            // usual shape. Setting the address pointer announces 0.
            poll_ms = 1;
        } else if (m.pending == Pending::command && m.data.size() == 5 && m.data[0] == 0x41) {
            poll_ms = 5;
        } else if (m.pending == Pending::command && m.data.size() == 1) {
            poll_ms = 100;
        }
        break;
    case usbemu::dfuDNBUSY: {
        // A host asking before bwPollTimeout is over gets no answer until the work is done.
        if (m.realistic)
            std::this_thread::sleep_until(m.busy_until);
        bool reset = false;
        int status
            = m.pending == Pending::command ? run_command(dev, m) : run_write(dev, m, &reset);
        // Read unprotect ends in a reset like new option bytes. The host still gets the result of
        // the command, since the device leaves only after the reply is built.
        if (m.pending == Pending::command && m.data.size() == 1 && m.data[0] == 0x92)
            reset = true;
        m.pending = Pending::none;
        if (status == usbemu::statusOK)
            set_state(m, usbemu::dfuDNLOAD_IDLE, status);
        else
            set_state(m, usbemu::dfuERROR, status);
        leave_after = reset;
        break;
    }
    case usbemu::dfuMANIFEST_SYNC: {
        // The leave request carries no work of its own. What remains is the answer to it, which a
        // fault may spoil.
        m.pending = Pending::none;
        Fault fault;
        if (take_fault(dev, "leave", -1, &fault)) {
            if (fault.mode == "vanish") {
                // Gone before it answers, as some parts do.
                drop_off(dev, m, fault.absent_ms);
                return LIBUSB_ERROR_NO_DEVICE;
            }
            if (fault.mode == "stall")
                return stall(m);
            // The state stays dfuMANIFEST_SYNC, so the next status request tries to leave again.
            return LIBUSB_ERROR_IO;
        }
        set_state(m, usbemu::dfuMANIFEST, usbemu::statusOK);
        leave_after = true;
        break;
    }
    default:
        break;
    }
    // Status, the wait in ms as three bytes with the low one first, state, and string index 0. A
    // wait of 8000 ms is sent as 0x40, 0x1F, 0x00. It is copied out before drop_off, which
    // overwrites m.
    const unsigned char reply[6]
        = { uint8_t(m.status),      uint8_t(poll_ms), uint8_t(poll_ms >> 8),
            uint8_t(poll_ms >> 16), uint8_t(m.state), 0 };
    const int n = std::min<int>(6, length);
    std::memcpy(data, reply, size_t(n));
    trace("dev%d GETSTATUS -> state %d status %d", dev.number(), m.state, m.status);
    if (leave_after) {
        // Manifestation-intolerant: the bootloader jumps to the application and leaves the bus;
        // the product comes back in DFU mode after leave_ms.
        drop_off(dev, m, dev.get_int("leave_ms", usbemu::default_leave_ms));
    }
    return n;
}

// Accepts a download and stores it for get_status. An empty one asks to leave, block 0 is a
// command, block 1 is refused and higher blocks are data. Only dfuIDLE and dfuDNLOAD_IDLE accept
// one, so a host that skips the status polls is stalled.
int download(libusb_device_handle *h, Machine &m, uint16_t block, unsigned char *data,
             uint16_t length)
{
    const DeviceState &dev = h->dev->state;
    if (m.state != usbemu::dfuIDLE && m.state != usbemu::dfuDNLOAD_IDLE)
        return stall(m);
    if (length == 0) {
        m.pending = Pending::leave;
        set_state(m, usbemu::dfuMANIFEST_SYNC, usbemu::statusOK);
        return 0;
    }
    if (block == 1 || !data)
        return stall(m);
    if (block >= 2) {
        const uint32_t address = m.pointer + uint32_t(block - 2) * usbemu::transfer_size;
        const Region *r = usbemu::region_at(address);
        Fault fault;
        // "error" faults fire when the block is programmed; the others hit the request itself.
        if (r) {
            take_fault(dev, region_name(r) + "-write",
                       long((address - r->base) / usbemu::transfer_size), &fault,
                       { "stall", "vanish" });
        }
        // The mode is empty when nothing fired, so both tests fail and the download goes on.
        if (fault.mode == "stall")
            return stall(m);
        if (fault.mode == "vanish") {
            drop_off(dev, m, fault.absent_ms);
            return LIBUSB_ERROR_NO_DEVICE;
        }
    }
    take_time(m, transfer_us(length));
    m.pending = block == 0 ? Pending::command : Pending::data;
    m.block = block;
    // Copied because the host's buffer is only lent for this call, while the work happens at a
    // later status request.
    m.data.assign(data, data + length);
    set_state(m, usbemu::dfuDNLOAD_SYNC, usbemu::statusOK);
    return length;
}

// Answers at once, without a status poll between blocks. Block 0 lists the supported commands,
// block 1 is refused and higher blocks read memory relative to the address pointer.
int upload(libusb_device_handle *h, Machine &m, uint16_t block, unsigned char *data,
           uint16_t length)
{
    const DeviceState &dev = h->dev->state;
    if (m.state != usbemu::dfuIDLE && m.state != usbemu::dfuUPLOAD_IDLE)
        return stall(m);
    if (block == 0) {
        // The supported DfuSe commands: get, set address pointer, erase, read unprotect.
        const unsigned char commands[4] = { 0x00, 0x21, 0x41, 0x92 };
        const int n = std::min<int>(4, length);
        std::memcpy(data, commands, size_t(n));
        set_state(m, usbemu::dfuIDLE, usbemu::statusOK);
        return n;
    }
    if (block == 1)
        return stall(m);
    const uint32_t address = m.pointer + uint32_t(block - 2) * usbemu::transfer_size;
    const Region *r = usbemu::region_at(address);
    // With the pointer at the flash base, block 513 is the last one inside flash. Block 514 starts
    // at 0x08100000, which belongs to no region.
    if (!r) {
        set_state(m, usbemu::dfuERROR, usbemu::errTARGET);
        return LIBUSB_ERROR_PIPE;
    }
    const uint32_t offset = address - r->base;
    Fault fault;
    // No list of modes is given, so a fault of any mode fires here; "error" ends in the I/O error
    // below and leaves the state as it was.
    if (take_fault(dev, region_name(r) + "-read", long(offset / usbemu::transfer_size), &fault)) {
        if (fault.mode == "stall")
            return stall(m);
        if (fault.mode == "vanish") {
            drop_off(dev, m, fault.absent_ms);
            return LIBUSB_ERROR_NO_DEVICE;
        }
        return LIBUSB_ERROR_IO;
    }
    // Stops at the end of the region: a 2048-byte request at the start of the OTP memory returns
    // 528 bytes, and the short answer puts the machine back in dfuIDLE.
    const uint32_t n = std::min<uint32_t>(length, r->size - offset);
    if (!dev.read_memory(*r, offset, data, n))
        return LIBUSB_ERROR_IO;
    take_time(m, transfer_us(n));
    // A short frame ends the upload.
    set_state(m, n == length ? usbemu::dfuUPLOAD_IDLE : usbemu::dfuIDLE, usbemu::statusOK);
    return int(n);
}

// Routes a class request to the device's machine. The caller must hold the claim, and the machine
// is looked up here because claim may just have replaced it.
int dfu_request(libusb_device_handle *h, uint8_t request, uint16_t value, unsigned char *data,
                uint16_t length)
{
    Machine &m = machine_of(h->dev->state);
    switch (request) {
    case DFU_DNLOAD:
        return download(h, m, value, data, length);
    case DFU_UPLOAD:
        return upload(h, m, value, data, length);
    case DFU_GETSTATUS:
        if (length < 6)
            return stall(m);
        return get_status(h, m, data, length);
    case DFU_CLRSTATUS:
        set_state(m, usbemu::dfuIDLE, usbemu::statusOK);
        return 0;
    case DFU_GETSTATE:
        if (length < 1)
            return stall(m);
        // Only reports. Unlike DFU_GETSTATUS it does not move the machine on, so pending work
        // stays pending.
        data[0] = uint8_t(m.state);
        return 1;
    case DFU_ABORT:
        // From dfuERROR the way out is DFU_CLRSTATUS, not an abort. In the states that allow it,
        // an abort drops stored work that has not run.
        if (m.state == usbemu::dfuERROR || m.state == usbemu::dfuDNBUSY
            || m.state == usbemu::dfuMANIFEST)
            return stall(m);
        m.pending = Pending::none;
        set_state(m, usbemu::dfuIDLE, usbemu::statusOK);
        return 0;
    case DFU_DETACH: // a bootloader is already in DFU mode
    default:
        return stall(m);
    }
}

// One process at a time drives a device, as the kernel allows one claim of an interface.
int claim(libusb_device_handle *h)
{
    // Returning early matters: going on would discard the machine in use, with its pending
    // download.
    if (h->claim >= 0)
        return LIBUSB_SUCCESS;
    // Held by another program outside the emulation, e.g. a second tool left running.
    if (h->dev->state.get("access") == "busy") {
        trace("dev%d claim: held elsewhere", h->dev->state.number());
        return LIBUSB_ERROR_BUSY;
    }
    h->claim = h->dev->state.claim();
    if (h->claim < 0) {
        trace("dev%d claim: busy", h->dev->state.number());
        return LIBUSB_ERROR_BUSY;
    }
    // The machine read when the device was opened may be stale: another process may have driven
    // the device since.
    machines.erase(h->dev->state.dir());
    // Loads the state while the claim is held, so that it is the one the last owner left.
    machine_of(h->dev->state);
    return LIBUSB_SUCCESS;
}

// The handle's device is usable: attached now, and not dropped off since it was opened.
bool alive(libusb_device_handle *h)
{
    Machine &m = machine_of(h->dev->state);
    // Asks the device's files each time, so a detach by another process is noticed. Once set, gone
    // stays set even if the device returns, as a handle to an unplugged device does not recover;
    // it has to be opened again.
    if (!m.gone && !h->dev->state.present()) {
        m = Machine();
        m.loaded = true;
        m.gone = true;
    }
    return !m.gone;
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    // A null ctx stands for libusb's default context and succeeds without an allocation. The calls
    // here ignore the context.
    if (ctx)
        *ctx = new (std::nothrow) libusb_context;
    return (ctx && !*ctx) ? LIBUSB_ERROR_NO_MEM : LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    delete ctx;
}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) { }

const struct libusb_version *LIBUSB_CALL libusb_get_version(void)
{
    static const libusb_version version = { 1, 0, 26, 11724, "", "usbemu" };
    return &version;
}

const char *LIBUSB_CALL libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

const char *LIBUSB_CALL libusb_strerror(int code)
{
    return libusb_error_name(code);
}

// Lists the devices that are on the bus now, in number order, each with one reference that belongs
// to the list.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    std::vector<libusb_device *> found;
    for (const DeviceState &state : DeviceState::list(usbemu::state_root())) {
        if (state.present())
            found.push_back(new libusb_device { 1, state, state.port_path(), state.address() });
    }
    auto **array
        = static_cast<libusb_device **>(std::calloc(found.size() + 1, sizeof(libusb_device *)));
    // The devices are not in any list yet, so they are freed here or not at all.
    if (!array) {
        for (libusb_device *d : found)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    for (size_t i = 0; i < found.size(); ++i)
        array[i] = found[i];
    *list = array;
    trace("device list: %zu device(s)", found.size());
    return ssize_t(found.size());
}

// Relies on the null entry at the end, which comes from the extra zeroed slot allocated with the
// list. With unref_devices 0 the caller keeps the list's references and must drop them itself.
void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices) {
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    }
    std::free(list);
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
    // The count is not atomic, so references must be taken and dropped on one thread.
    if (dev && --dev->refs == 0)
        delete dev;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc)
{
    *desc = device_descriptor(dev->state);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *, uint8_t config_index,
                                             struct libusb_config_descriptor **config)
{
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // One allocation for the configuration, its interface, the alternate settings and the
    // functional descriptor, which real libusb leaves in the extra bytes of the last alternate
    // setting because the device sends it after that one.
    struct Block {
        // Must stay the first member, since libusb_free_config_descriptor frees the block through
        // a pointer to it.
        libusb_config_descriptor config;
        libusb_interface intf;
        libusb_interface_descriptor alts[num_alts];
        unsigned char extra[9];
    };
    auto *b = static_cast<Block *>(std::calloc(1, sizeof(Block)));
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    std::memcpy(b->extra, functional_descriptor, sizeof b->extra);
    for (int alt = 0; alt < num_alts; ++alt) {
        libusb_interface_descriptor &a = b->alts[alt];
        a.bLength = LIBUSB_DT_INTERFACE_SIZE;
        a.bDescriptorType = LIBUSB_DT_INTERFACE;
        a.bInterfaceNumber = 0;
        a.bAlternateSetting = uint8_t(alt);
        a.bInterfaceClass = 0xfe;
        a.bInterfaceSubClass = 1;
        a.bInterfaceProtocol = 2;
        a.iInterface = uint8_t(4 + alt);
    }
    // Real USB order puts the functional descriptor behind the last alternate setting, so only
    // that one has extra bytes. They point into the block and need no free of their own.
    b->alts[num_alts - 1].extra = b->extra;
    b->alts[num_alts - 1].extra_length = int(sizeof b->extra);
    b->intf.altsetting = b->alts;
    b->intf.num_altsetting = num_alts;
    libusb_config_descriptor &c = b->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.wTotalLength = 54;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0xc0;
    c.MaxPower = 50;
    c.interface = &b->intf;
    *config = &b->config; // first member: freeing it frees the block
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    std::free(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
    return uint8_t(dev->port.bus);
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev)
{
    // The port next to the device, for "1-2.3" port 3. The path must hold at least one port.
    return dev->port.ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len)
{
    const std::vector<uint8_t> &ports = dev->port.ports;
    // A buffer that is too short gets nothing written, rather than a cut path.
    if (port_numbers_len < int(ports.size()))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return int(ports.size());
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return uint8_t(dev->address);
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    const DeviceState &state = dev->state;
    // Checked again because the device may have left the bus since it was listed.
    if (!state.present())
        return LIBUSB_ERROR_NO_DEVICE;
    if (state.get("access") == "deny")
        return LIBUSB_ERROR_ACCESS;
    Machine &m = machine_of(state);
    // The device is back after an absence this process saw. The empty machine is not marked
    // loaded, so machine_of reads the state from disk.
    if (m.gone) {
        m = Machine();
        machine_of(state);
    }
    *handle = new (std::nothrow) libusb_device_handle { libusb_ref_device(dev), 0 };
    trace("dev%d open", state.number());
    return *handle ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

// Releases the claim first, which saves while it is still held; the second save serves a handle
// that had none. The device is given up last, because the steps before it use its state.
void LIBUSB_CALL libusb_close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    release_claim(handle);
    save(handle->dev->state, machine_of(handle->dev->state));
    trace("dev%d close", handle->dev->state.number());
    libusb_unref_device(handle->dev);
    delete handle;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle)
{
    return handle->dev;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int interface_number)
{
    // Checked before the claim, so that an absent device is reported as gone and not as busy.
    if (!alive(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? claim(handle) : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int interface_number)
{
    if (!alive(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    // The DFU function has a single interface, number 0.
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    release_claim(handle);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *handle, int interface_number,
                                                 int alternate_setting)
{
    if (!alive(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0 || alternate_setting < 0 || alternate_setting >= num_alts)
        return LIBUSB_ERROR_NOT_FOUND;
    // Alternate settings do not steer the transfers: which memory is touched follows from the
    // address pointer.
    handle->alt = alternate_setting;
    trace("dev%d alt %d", handle->dev->state.number(), alternate_setting);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *handle)
{
    // For this call libusb uses LIBUSB_ERROR_NOT_FOUND, not LIBUSB_ERROR_NO_DEVICE, to say that
    // the device must be looked up and opened again.
    if (!alive(handle))
        return LIBUSB_ERROR_NOT_FOUND;
    // A bus reset restarts the bootloader's DFU state machine; the device stays in DFU mode.
    Machine &m = machine_of(handle->dev->state);
    m.pending = Pending::none;
    m.pointer = usbemu::flash_region.base;
    set_state(m, usbemu::dfuIDLE, usbemu::statusOK);
    return LIBUSB_SUCCESS;
}

// The entry for both kinds of request. Descriptor requests need no claim, so a device held by
// another process can still be identified. DFU requests, type 0x21 to the device and 0xa1 from it,
// must name interface 0 in index. The timeout is not used.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char *data, uint16_t length, unsigned int)
{
    if (!alive(handle)) {
        trace("dev%d request %02x/%u: no device", handle->dev->state.number(), request_type,
              request);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    int result;
    if (request_type == (LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD)
        && request == LIBUSB_REQUEST_GET_DESCRIPTOR)
        result = get_descriptor(handle, value, data, length);
    else if ((request_type == 0x21 || request_type == 0xa1) && index == 0)
        // Like usbfs, a request to an unclaimed interface claims it.
        result = claim(handle) == LIBUSB_SUCCESS ? dfu_request(handle, request, value, data, length)
                                                 : LIBUSB_ERROR_BUSY;
    else
        result = LIBUSB_ERROR_PIPE;
    trace("dev%d request %02x/%u value %u length %u -> %d", handle->dev->state.number(),
          request_type, request, value, length, result);
    return result;
}

// Fetches the string descriptor and narrows it to bytes. The result ends in a zero that the
// returned length does not count: "STM32  BOOTLOADER" arrives as 36 bytes and gives 17.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index,
                                                   unsigned char *data, int length)
{
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buffer[255];
    const int n = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          uint16_t(LIBUSB_DT_STRING << 8 | index), 0x0409, buffer,
                                          sizeof buffer, 1000);
    if (n < 0)
        return n;
    // The length byte must not claim more than was received, because the loop below trusts it.
    if (n < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] > n)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Takes the low byte of each pair and puts '?' where the high byte is set. Stopping at length
    // - 1 keeps room for the closing zero, so a small buffer gets a shortened text.
    for (int i = 2; i + 1 < buffer[0] && out < length - 1; i += 2)
        data[out++] = buffer[i + 1] ? '?' : buffer[i];
    data[out] = 0;
    return out;
}

} // extern "C"
