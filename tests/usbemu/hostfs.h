#pragma once
// The file operations of the emulated devices' state that differ between Linux (the stand-in
// libusb-1.0.so.0 and usbemu-ctl) and Windows (the stand-in libusb-1.0.dll under Wine): locks
// that end with their descriptor, reads and writes at an offset, and a rename that replaces.

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostfs {

// An exclusive lock on the directory, waiting for it; a descriptor to close, or -1.
int lock_directory(const std::string &dir);
// An exclusive lock on the file (created if missing), without waiting; a descriptor to close,
// or -1 when another process holds it.
int try_lock_file(const std::string &path);
bool read_at(const std::string &path, uint32_t offset, void *data, size_t length);
bool write_at(const std::string &path, uint32_t offset, const void *data, size_t length);
bool make_directory(const std::string &path);
// Replaces to with from in one step.
bool replace(const std::string &from, const std::string &to);

} // namespace hostfs
