/*
 * Stores each emulated device as a directory of small files and answers questions about its
 * address, presence, DFU state, memories and faults by reading them. A DeviceState holds just the
 * directory and the number, so a getter sees what another process wrote last. Text settings pass
 * through get and set, and a set ends in replace_file. Memory accesses are checked against a
 * Region and then go to its backing file at an offset. Operations that touch several files, or
 * read and write back, take a DeviceLock, which counts its depth per directory so that they can
 * nest.
 */
#include "devicestate.h"

#include "hostfs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace usbemu {

// The distance from the base is taken only once address >= base holds, so it cannot wrap, and no
// end address is computed that might overflow. The result points at the region constant itself, so
// callers may compare it with &flash_region.
const Region *region_at(uint32_t address)
{
    for (const Region *r : { &flash_region, &otp_region, &option_region, &feature_region }) {
        if (address >= r->base && address - r->base < r->size)
            return r;
    }
    return nullptr;
}

// The offset must lie inside flash; it is not checked here. Offset 0x5000 (20480) divided by 16384
// gives 1, so the sector starts at 16384; offset 0x30000 divided by 131072 also gives 1, so it
// starts at 131072.
void flash_sector(uint32_t offset, uint32_t *start, uint32_t *size)
{
    const uint32_t k = 1024;
    if (offset < 64 * k) {
        *size = 16 * k;
        *start = offset / *size * *size;
    } else if (offset < 128 * k) {
        *size = 64 * k;
        *start = 64 * k;
    } else {
        *size = 128 * k;
        *start = offset / *size * *size;
    }
}

// *path is assigned only after the whole text has parsed, so a failure leaves the caller's value
// alone. "1-2.3" gives bus 1 and ports 2 and 3.
bool parse_port_path(const std::string &text, PortPath *path)
{
    PortPath p;
    const char *c = text.c_str();
    auto number = [&c](int *value) {
        // strtol would skip blanks and accept a sign, so the first character must already be a
        // digit.
        if (*c < '0' || *c > '9')
            return false;
        char *end = nullptr;
        const long v = std::strtol(c, &end, 10);
        c = end;
        *value = int(v);
        // The range is tested on the long, so a number too large for int is refused whatever the
        // narrowed copy holds.
        return v >= 1 && v <= 255;
    };
    if (!number(&p.bus) || *c++ != '-')
        return false;
    for (;;) {
        int port = 0;
        // With seven ports stored, the number just read would be the eighth.
        if (!number(&port) || p.ports.size() == 7)
            return false;
        p.ports.push_back(uint8_t(port));
        // Success needs the text to end right after a number; in "1-2." the loop runs again and
        // finds no digit.
        if (!*c)
            break;
        if (*c++ != '.')
            return false;
    }
    *path = p;
    return true;
}

std::string state_root()
{
    // An unset variable gives an empty root, which list treats as having no devices.
    const char *root = std::getenv(state_env);
    return root ? std::string(root) : std::string();
}

// Wall-clock time, because go_absent stores it in a file that other processes compare with their
// own clock; steady_clock promises no common epoch.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// True means that the file could be opened, even if it is empty; on false *text is left as it was.
bool read_text_file(const std::string &path, std::string *text)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    text->clear();
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    std::fclose(f);
    return true;
}

namespace {

// The name of a file for the process's next write of path, in the same directory so that rename
// can replace path with it; the dot keeps it out of device listings.
std::string temporary_name(const std::string &path)
{
    static unsigned serial = 0;
    return path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial++);
}

bool replace_file(const std::string &path, const void *data, size_t size)
{
    // Write and rename, so that a reader in another process never sees half a value.
    const std::string tmp = temporary_name(path);
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose stands first so that it runs in each case, and because buffered data may fail to
    // reach the disk only there. The rename comes after it, so a failed write leaves the old file
    // in place.
    if (std::fclose(f) != 0 || !ok || !hostfs::replace(tmp, path)) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Goes one level deep, which suits a device directory holding plain files. Failed unlinks need no
// check, since a file left behind makes rmdir fail.
bool remove_tree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    return rmdir(dir.c_str()) == 0;
}

// One entry per directory this process has locked: depth counts the living DeviceLock objects, and
// fd stays -1 if the directory could not be opened.
struct HeldLock {
    int fd = -1;
    int depth = 0;
};

// Never destroyed: the stand-in saves device state from a static destructor at exit.
std::map<std::string, HeldLock> &held_locks()
{
    static auto *locks = new std::map<std::string, HeldLock>;
    return *locks;
}

} // namespace

bool write_text_file(const std::string &path, const std::string &text)
{
    return replace_file(path, text.data(), text.size());
}

DeviceLock::DeviceLock(const std::string &dir) : m_dir(dir)
{
    HeldLock &held = held_locks()[dir];
    // Only the outermost holder takes the flock. A second descriptor opened by the same process
    // would wait for the first one forever. The path text is the key, so a directory must be
    // spelled the same way each time.
    if (held.depth++ > 0)
        return;
    // A missing directory is not locked; whatever the holder does there fails anyway.
    held.fd = hostfs::lock_directory(dir);
}

DeviceLock::~DeviceLock()
{
    auto held = held_locks().find(m_dir);
    if (--held->second.depth > 0)
        return;
    if (held->second.fd >= 0)
        close(held->second.fd); // releases the flock
    held_locks().erase(held);
}

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && std::strchr(" \t\r\n", s.back()))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::strchr(" \t\r\n", s[i]))
        ++i;
    return s.substr(i);
}

// The base 16 conversion also takes a 0x prefix. "483" gives 0x0483, while "04g3" and "12345" give
// the fallback.
uint16_t hex16(const std::string &text, uint16_t fallback)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    return (text.empty() || *end || v > 0xffff) ? fallback : uint16_t(v);
}

} // namespace

DeviceState::DeviceState(std::string dir, int number) : m_dir(std::move(dir)), m_number(number) { }

std::vector<DeviceState> DeviceState::list(const std::string &root)
{
    std::vector<DeviceState> devices;
    if (root.empty())
        return devices;
    DIR *d = opendir(root.c_str());
    if (!d)
        return devices;
    while (dirent *e = readdir(d)) {
        int number = 0;
        char rest = 0;
        // A result of 1 means that nothing follows the number, so "dev1x" is refused; comparing
        // with the rebuilt name also refuses "dev01".
        if (std::sscanf(e->d_name, "dev%d%c", &number, &rest) == 1 && number > 0
            && std::string(e->d_name) == "dev" + std::to_string(number))
            devices.emplace_back(root + "/" + e->d_name, number);
    }
    closedir(d);
    // readdir returns entries in no defined order.
    std::sort(devices.begin(), devices.end(),
              [](const DeviceState &a, const DeviceState &b) { return a.number() < b.number(); });
    return devices;
}

// Device 1 gets the ending 31 (0x30 + 1) and device 100 the ending 94, so numbers 1 to 100 have
// distinct serials.
std::string DeviceState::default_serial(int number)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "3276375E32%02X", unsigned(0x30 + number) & 0xffu);
    return serial;
}

bool DeviceState::create(const std::string &root, int number, const std::string &serial)
{
    if (number < 1 || number > max_devices)
        return false;
    // A root that exists already is fine, but its parent must exist, since one level is created.
    if (!hostfs::make_directory(root) && errno != EEXIST)
        return false;
    // Built aside and renamed into place, so that no process lists a device half made, and of
    // two processes adding the same number only one succeeds (the target is then not empty).
    const std::string dir = root + "/dev" + std::to_string(number);
    const std::string tmp = temporary_name(root + "/.dev" + std::to_string(number));
    if (!hostfs::make_directory(tmp))
        return false;
    DeviceState d(tmp, number);
    const bool ok = d.set("serial", serial.empty() ? default_serial(number) : serial)
        && d.set("attached", "1") && d.fill_memory(flash_region, 0xff)
        && d.fill_memory(otp_region, 0xff)
        && d.fill_memory(option_region, 0xff)
        // Option bytes as shipped: read protection level 0 (0xAA), no sector write-protected.
        && d.write_memory(option_region, 0, "\xec\xaa", 2)
        && d.write_memory(option_region, 8, "\xff\x0f", 2);
    if (ok && rename(tmp.c_str(), dir.c_str()) == 0)
        return true;
    remove_tree(tmp);
    return false;
}

bool DeviceState::remove() const
{
    // Off the listings at once, then deleted.
    const size_t slash = m_dir.rfind('/');
    // The new name stays in the same root, so the rename does not cross file systems: "/s/dev3"
    // becomes "/s/.gone-dev3" plus the temporary suffix. Without a slash, npos + 1 is 0 and the
    // expression still holds.
    const std::string gone
        = temporary_name(m_dir.substr(0, slash + 1) + ".gone-" + m_dir.substr(slash + 1));
    return rename(m_dir.c_str(), gone.c_str()) == 0 && remove_tree(gone);
}

// The fallback stands for a file that cannot be read; an empty file gives an empty string.
std::string DeviceState::get(const std::string &key, const std::string &fallback) const
{
    std::string text;
    if (!read_text_file(path(key), &text))
        return fallback;
    return trimmed(text);
}

long DeviceState::get_int(const std::string &key, long fallback) const
{
    const std::string text = get(key);
    char *end = nullptr;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Trailing
    // text gives the fallback.
    const long v = std::strtol(text.c_str(), &end, 0);
    return (text.empty() || *end) ? fallback : v;
}

bool DeviceState::set(const std::string &key, const std::string &value) const
{
    return write_text_file(path(key), value + "\n");
}

bool DeviceState::set_int(const std::string &key, long value) const
{
    return set(key, std::to_string(value));
}

PortPath DeviceState::port_path() const
{
    PortPath p;
    // A missing or malformed setting leaves p untouched, and the default parses for device numbers
    // 1 to 255, so ports is then not empty.
    if (!parse_port_path(get("port"), &p))
        parse_port_path("1-2." + std::to_string(m_number), &p);
    return p;
}

std::string DeviceState::port_text() const
{
    const PortPath p = port_path();
    std::string text = std::to_string(p.bus);
    for (size_t i = 0; i < p.ports.size(); ++i)
        text += (i ? "." : "-") + std::to_string(p.ports[i]);
    return text;
}

int DeviceState::address() const
{
    // As a host does, every new enumeration (a plug-in, a return after leaving DFU mode) gets
    // another address, unless one was set.
    const long enumerated = 4 + m_number + 10 * get_int("enumerations", 0);
    // Subtracting 1 before the modulo and adding it after keeps the result in 1 to 127. Device 100
    // after 3 enumerations has 134, and 133 % 127 + 1 gives 7.
    const long a = get_int("address", (enumerated - 1) % 127 + 1);
    return a >= 1 && a <= 127 ? int(a) : 4 + m_number;
}

uint16_t DeviceState::vendor() const
{
    return hex16(get("vid"), 0x0483);
}
uint16_t DeviceState::product() const
{
    return hex16(get("pid"), 0xdf11);
}
uint16_t DeviceState::release() const
{
    return hex16(get("release"), 0x2200);
}

bool DeviceState::realistic_timing() const
{
    std::string mode = get("timing");
    // The state root is m_dir up to its last slash. Its setting is read only when the device has
    // none, so another value on the device, such as "off", overrides a "realistic" root.
    if (mode.empty() && read_text_file(m_dir.substr(0, m_dir.rfind('/')) + "/timing", &mode))
        mode = trimmed(mode);
    return mode == "realistic";
}

bool DeviceState::present() const
{
    if (get_int("attached", 1) == 0)
        return false;
    // An absence ends by itself once the stored time has passed. atoll is used because
    // milliseconds since the epoch do not fit a 32-bit long.
    return now_ms() >= int64_t(std::atoll(get("absent_until", "0").c_str()));
}

// The lock covers the whole change, so a save_dfu in another process runs either before the reset
// or after the device is marked absent, and cannot put the old state back.
void DeviceState::go_absent(long ms) const
{
    DeviceLock lock(m_dir);
    reset_dfu();
    set_int("enumerations", get_int("enumerations", 0) + 1);
    if (ms < 0)
        set("attached", "0");
    else
        set("absent_until", std::to_string(now_ms() + ms));
}

// Clears both reasons for absence, as present tests both. A device that was already present still
// counts a new enumeration.
void DeviceState::attach() const
{
    DeviceLock lock(m_dir);
    reset_dfu();
    set_int("enumerations", get_int("enumerations", 0) + 1);
    set("absent_until", "0");
    set("attached", "1");
}

void DeviceState::reset_dfu() const
{
    DeviceLock lock(m_dir);
    set_int("dfu_state", dfuIDLE);
    set_int("dfu_status", statusOK);
    set("pointer", "0x08000000");
}

void DeviceState::load_dfu(int *state, int *status, uint32_t *pointer) const
{
    // The lock makes the three values come from one save. The pointer is parsed as unsigned, since
    // 0xFFFF0000 would not fit a 32-bit long.
    DeviceLock lock(m_dir);
    *state = int(get_int("dfu_state", dfuIDLE));
    *status = int(get_int("dfu_status", statusOK));
    *pointer = uint32_t(std::strtoul(get("pointer", "0x08000000").c_str(), nullptr, 0));
}

bool DeviceState::save_dfu(int state, int status, uint32_t pointer) const
{
    DeviceLock lock(m_dir);
    // Tested under the lock, so the device cannot leave between this check and the writes.
    if (!present())
        return false;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(pointer));
    return set_int("dfu_state", state) && set_int("dfu_status", status) && set("pointer", text);
}

// This lock is on a file of its own, so a process can hold the claim for a long time while others
// still take the DeviceLock for short operations.
int DeviceState::claim() const
{
    return hostfs::try_lock_file(path("claim.lock"));
}

bool DeviceState::read_memory(const Region &region, uint32_t offset, void *data,
                              size_t length) const
{
    // Testing offset first keeps the subtraction from wrapping, and offset + length, which could
    // overflow, is never formed.
    if (offset > region.size || length > region.size - offset)
        return false;
    if (!region.file) {
        std::memset(data, 0, length);
        return true;
    }
    DeviceLock lock(m_dir); // never half of a block being programmed
    return hostfs::read_at(path(region.file), offset, data, length);
}

// Overwrites the bytes as they are, so unlike program_memory it can set bits, which an erase
// needs. region.writable is left to the caller.
bool DeviceState::write_memory(const Region &region, uint32_t offset, const void *data,
                               size_t length) const
{
    if (!region.file || offset > region.size || length > region.size - offset)
        return false;
    DeviceLock lock(m_dir);
    return hostfs::write_at(path(region.file), offset, data, length);
}

// A cell holding 0xF0 programmed with 0x3C ends as 0x30, so *verified becomes false, yet the cells
// are still written. The lock spans the read and the write.
bool DeviceState::program_memory(const Region &region, uint32_t offset, const unsigned char *data,
                                 size_t length, bool *verified) const
{
    DeviceLock lock(m_dir);
    std::vector<unsigned char> cells(length);
    if (!read_memory(region, offset, cells.data(), length))
        return false;
    *verified = true;
    for (size_t i = 0; i < length; ++i) {
        cells[i] &= data[i];
        *verified = *verified && cells[i] == data[i];
    }
    return write_memory(region, offset, cells.data(), length);
}

bool DeviceState::fill_memory(const Region &region, unsigned char value) const
{
    if (!region.file)
        return false;
    DeviceLock lock(m_dir);
    // Creates the file at full size, so later reads inside the region find all their bytes.
    return replace_file(path(region.file), std::string(region.size, char(value)).data(),
                        region.size);
}

std::vector<Fault> DeviceState::faults() const
{
    std::vector<Fault> faults;
    std::string text;
    if (!read_text_file(path("faults"), &text))
        return faults;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Fault f;
        // A line lacking any of the five fields is skipped. The order of lines is the order in
        // which take_fault tries them.
        if (fields >> f.op >> f.mode >> f.block >> f.times >> f.absent_ms)
            faults.push_back(f);
    }
    return faults;
}

// Blanks separate the fields, so op and mode must be non-empty and contain none.
bool DeviceState::set_faults(const std::vector<Fault> &faults) const
{
    std::string text;
    for (const Fault &f : faults) {
        text += f.op + " " + f.mode + " " + std::to_string(f.block) + " " + std::to_string(f.times)
            + " " + std::to_string(f.absent_ms) + "\n";
    }
    return write_text_file(path("faults"), text);
}

bool DeviceState::add_fault(const Fault &fault) const
{
    DeviceLock lock(m_dir);
    std::vector<Fault> all = faults();
    all.push_back(fault);
    return set_faults(all);
}

bool DeviceState::take_fault(const std::string &op, long block,
                             const std::vector<std::string> &modes, Fault *fired) const
{
    DeviceLock lock(m_dir); // so that two processes never use up the same firing
    std::vector<Fault> all = faults();
    for (size_t i = 0; i < all.size(); ++i) {
        Fault &f = all[i];
        // A negative block on either side matches any block, and a count of 0 does not fire.
        if (f.op != op || f.times == 0 || (f.block >= 0 && block >= 0 && f.block != block))
            continue;
        if (!modes.empty() && std::find(modes.begin(), modes.end(), f.mode) == modes.end())
            continue;
        *fired = f;
        // A count of 2 becomes 1, then the entry is removed at the next firing; a negative count
        // stays. *fired was copied before, so it holds the count from before this firing.
        if (f.times > 0 && --f.times == 0)
            all.erase(all.begin() + long(i));
        set_faults(all);
        return true;
    }
    return false;
}

} // namespace usbemu
