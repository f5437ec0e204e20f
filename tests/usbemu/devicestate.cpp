#include "devicestate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace usbemu {

const Region *region_at(uint32_t address)
{
    for (const Region *r : { &flash_region, &otp_region, &option_region, &feature_region }) {
        if (address >= r->base && address - r->base < r->size)
            return r;
    }
    return nullptr;
}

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

bool parse_port_path(const std::string &text, PortPath *path)
{
    PortPath p;
    const char *c = text.c_str();
    auto number = [&c](int *value) {
        if (*c < '0' || *c > '9')
            return false;
        char *end = nullptr;
        const long v = std::strtol(c, &end, 10);
        c = end;
        *value = int(v);
        return v >= 1 && v <= 255;
    };
    if (!number(&p.bus) || *c++ != '-')
        return false;
    for (;;) {
        int port = 0;
        if (!number(&port) || p.ports.size() == 7)
            return false;
        p.ports.push_back(uint8_t(port));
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
    const char *root = std::getenv(state_env);
    return root ? std::string(root) : std::string();
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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

bool write_text_file(const std::string &path, const std::string &text)
{
    // Write and rename, so that a reader in another process never sees half a value.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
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
        if (std::sscanf(e->d_name, "dev%d%c", &number, &rest) == 1 && number > 0
            && std::string(e->d_name) == "dev" + std::to_string(number))
            devices.emplace_back(root + "/" + e->d_name, number);
    }
    closedir(d);
    std::sort(devices.begin(), devices.end(),
              [](const DeviceState &a, const DeviceState &b) { return a.number() < b.number(); });
    return devices;
}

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
    const std::string dir = root + "/dev" + std::to_string(number);
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    DeviceState d(dir, number);
    return d.set("serial", serial.empty() ? default_serial(number) : serial)
            && d.set("attached", "1") && d.fill_memory(flash_region, 0xff)
            && d.fill_memory(otp_region, 0xff) && d.fill_memory(option_region, 0xff)
            // Option bytes as shipped: read protection level 0 (0xAA), no sector write-protected.
            && d.write_memory(option_region, 0, "\xec\xaa", 2)
            && d.write_memory(option_region, 8, "\xff\x0f", 2);
}

bool DeviceState::remove() const
{
    if (DIR *d = opendir(m_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                unlink(path(e->d_name).c_str());
        }
        closedir(d);
    }
    return rmdir(m_dir.c_str()) == 0;
}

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
    const long a = get_int("address", 4 + m_number);
    return a >= 1 && a <= 127 ? int(a) : 4 + m_number;
}

uint16_t DeviceState::vendor() const { return hex16(get("vid"), 0x0483); }
uint16_t DeviceState::product() const { return hex16(get("pid"), 0xdf11); }
uint16_t DeviceState::release() const { return hex16(get("release"), 0x2200); }

bool DeviceState::present() const
{
    if (get_int("attached", 1) == 0)
        return false;
    return now_ms() >= int64_t(std::atoll(get("absent_until", "0").c_str()));
}

void DeviceState::go_absent(long ms) const
{
    reset_dfu();
    if (ms < 0)
        set("attached", "0");
    else
        set("absent_until", std::to_string(now_ms() + ms));
}

void DeviceState::attach() const
{
    reset_dfu();
    set("absent_until", "0");
    set("attached", "1");
}

void DeviceState::reset_dfu() const
{
    set_int("dfu_state", dfuIDLE);
    set_int("dfu_status", statusOK);
    set("pointer", "0x08000000");
}

bool DeviceState::read_memory(const Region &region, uint32_t offset, void *data,
                              size_t length) const
{
    if (offset > region.size || length > region.size - offset)
        return false;
    if (!region.file) {
        std::memset(data, 0, length);
        return true;
    }
    const int fd = open(path(region.file).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t n = pread(fd, data, length, off_t(offset));
    close(fd);
    return n == ssize_t(length);
}

bool DeviceState::write_memory(const Region &region, uint32_t offset, const void *data,
                               size_t length) const
{
    if (!region.file || offset > region.size || length > region.size - offset)
        return false;
    const int fd = open(path(region.file).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    const ssize_t n = pwrite(fd, data, length, off_t(offset));
    const bool ok = close(fd) == 0 && n == ssize_t(length);
    return ok;
}

bool DeviceState::fill_memory(const Region &region, unsigned char value) const
{
    return write_memory(region, 0, std::string(region.size, char(value)).data(), region.size);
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
        if (fields >> f.op >> f.mode >> f.block >> f.times >> f.absent_ms)
            faults.push_back(f);
    }
    return faults;
}

bool DeviceState::set_faults(const std::vector<Fault> &faults) const
{
    std::string text;
    for (const Fault &f : faults) {
        text += f.op + " " + f.mode + " " + std::to_string(f.block) + " "
                + std::to_string(f.times) + " " + std::to_string(f.absent_ms) + "\n";
    }
    return write_text_file(path("faults"), text);
}

} // namespace usbemu
