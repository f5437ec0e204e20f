#pragma once
// The persistent state of the emulated STM32F4 DFU bootloaders, shared by the libusb stand-in and
// usbemu-ctl. Every dfu-util run is a new process, so everything a device remembers lives in
// files: one directory per device under the directory named by VELKORA_USBEMU_STATE, one small
// file per setting (so that writers of different settings never overwrite each other) and one
// file per memory. Several processes may use the devices at once: settings are replaced whole
// (write and rename), and every read-modify-write holds the device's lock (DeviceLock).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbemu {

constexpr const char *state_env = "VELKORA_USBEMU_STATE";
constexpr const char *trace_env = "VELKORA_USBEMU_TRACE";

constexpr uint32_t transfer_size = 2048;
// Device numbers run from 1 to max_devices, so that the default addresses stay valid (1-127).
constexpr int max_devices = 100;
// How long a device stays off the bus after leaving DFU mode, unless its "leave_ms" says.
constexpr long default_leave_ms = 1500;

// One memory of the device as the bootloader addresses it.
struct Region {
    const char *file; // backing file in the device directory, or nullptr for constant contents
    uint32_t base;
    uint32_t size;
    bool writable;
};

inline constexpr Region flash_region { "flash.bin", 0x08000000u, 1024u * 1024u, true };
inline constexpr Region otp_region { "otp.bin", 0x1FFF7800u, 512u + 16u, true };
inline constexpr Region option_region { "option.bin", 0x1FFFC000u, 16u, true };
inline constexpr Region feature_region { nullptr, 0xFFFF0000u, 4u, false };

// The region holding address, or nullptr.
const Region *region_at(uint32_t address);

// Start and size of the flash sector (F40x map: 4 x 16K, 1 x 64K, 7 x 128K) holding offset.
void flash_sector(uint32_t offset, uint32_t *start, uint32_t *size);

// DFU states and status codes (USB DFU 1.1).
enum DfuState : int {
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};
enum DfuStatus : int {
    statusOK = 0,
    errWRITE = 3,
    errVERIFY = 7,
    errTARGET = 8,
    errFIRMWARE = 10,
    errSTALLEDPKT = 15,
};

// A fault to inject. op: "flash-read", "flash-write", "otp-read", "otp-write" (data transfers
// touching 2048-byte block `block` of that memory, -1 for any block) or "leave" (the answer to
// the leave request). mode: "stall" (the request fails with a pipe error), "error" (a write ends
// in dfuERROR/errWRITE, a read fails with an I/O error) or "vanish" (the device drops off the
// bus at that request). times: how often it fires, -1 for always. absent_ms: after "vanish",
// how long the device stays away, -1 until it is attached again.
struct Fault {
    std::string op;
    std::string mode;
    long block = -1;
    long times = 1;
    long absent_ms = -1;
};

// Where a device is plugged in: its bus and the ports from the root hub down, as libusb reports
// them and dfu-util prints them ("1-2.3": bus 1, root port 2, port 3 of the hub there).
struct PortPath {
    int bus = 0;
    std::vector<uint8_t> ports;
};

// Parses "BUS-PORT[.PORT...]": bus and ports 1-255, at most 7 ports (the USB hub depth).
bool parse_port_path(const std::string &text, PortPath *path);

std::string state_root();
int64_t now_ms();

bool read_text_file(const std::string &path, std::string *text);
bool write_text_file(const std::string &path, const std::string &text);

// Holds a device's lock, an flock on its directory, while it exists. Reentrant within a process
// (the users are single-threaded), so that locked operations may call each other.
class DeviceLock {
public:
    explicit DeviceLock(const std::string &dir);
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    std::string m_dir;
};

// One emulated device: a directory "dev<N>" under the state root.
class DeviceState {
public:
    DeviceState() = default;
    DeviceState(std::string dir, int number);

    // The devices under root, in number order.
    static std::vector<DeviceState> list(const std::string &root);
    // Creates device number under root with erased memories and default settings; the device
    // appears whole or not at all, and creation fails if the number is taken.
    static bool create(const std::string &root, int number, const std::string &serial);
    static std::string default_serial(int number);
    // Takes the device off the bus for good and deletes its directory.
    bool remove() const;

    const std::string &dir() const { return m_dir; }
    int number() const { return m_number; }

    std::string get(const std::string &key, const std::string &fallback = std::string()) const;
    long get_int(const std::string &key, long fallback) const;
    bool set(const std::string &key, const std::string &value) const;
    bool set_int(const std::string &key, long value) const;

    std::string serial() const { return get("serial", default_serial(m_number)); }
    // Defaults: "1-2.N" (port N of a hub on root port 2 of bus 1) and address 4 + N.
    PortPath port_path() const;
    std::string port_text() const;
    int address() const;
    uint16_t vendor() const;
    uint16_t product() const;
    uint16_t release() const;

    // Realistic timing (erase, programming and transfer take as long as on an STM32F405):
    // the device's own "timing" setting, else the state root's, else off.
    bool realistic_timing() const;

    // Attached and not in an absence (after leave, a reset or a vanish).
    bool present() const;
    // Drops off the bus for ms milliseconds (ms < 0: until attached again). The bootloader
    // starts afresh when it comes back.
    void go_absent(long ms) const;
    void attach() const;
    void reset_dfu() const;

    // The DFU state machine between runs: state, status, address pointer. Saving is skipped
    // (false) once the device has left the bus, which resets the machine.
    void load_dfu(int *state, int *status, uint32_t *pointer) const;
    bool save_dfu(int state, int status, uint32_t pointer) const;

    // Claims the device's interface for this process as usbfs does: the returned descriptor
    // holds the claim until it is closed (or the process ends); -1 if another process has it.
    int claim() const;

    bool read_memory(const Region &region, uint32_t offset, void *data, size_t length) const;
    bool write_memory(const Region &region, uint32_t offset, const void *data, size_t length) const;
    // Programs flash or OTP cells, which can only clear bits; *verified tells whether the
    // cells now hold data.
    bool program_memory(const Region &region, uint32_t offset, const unsigned char *data,
                        size_t length, bool *verified) const;
    bool fill_memory(const Region &region, unsigned char value) const;

    std::vector<Fault> faults() const;
    bool set_faults(const std::vector<Fault> &faults) const;
    bool add_fault(const Fault &fault) const;
    // Uses up one firing of the first armed fault for op at block (-1: any) whose mode is one
    // of modes (any if empty).
    bool take_fault(const std::string &op, long block, const std::vector<std::string> &modes,
                    Fault *fired) const;

private:
    std::string path(const std::string &name) const { return m_dir + "/" + name; }

    std::string m_dir;
    int m_number = 0;
};

} // namespace usbemu
