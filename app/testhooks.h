#pragma once
// What builds with tests let a test change in a velkora-flash run: each run a machine lock of
// its own, a tree of its own in place of sysfs's USB devices, a record file that fails as a
// full disk would while a marker file exists, short waits for the tool, and records held back
// before they are sent to the record database. The shipped programs (built without tests) link
// the empty versions and change nothing.

void install_test_hooks();
class DfuTool;
// The tool's waits from VELKORA_TEST_TOOL_WAITS_MS ("first,list,read,write" in ms), so that a
// test sees a hung tool or an endless write in seconds.
void apply_tool_test_hooks(DfuTool &tool);
// The machine lock's name from VELKORA_TEST_MACHINE_LOCK; both programs.
void install_lock_test_hook();
// The tree of USB device nodes watched, from VELKORA_TEST_USB_BUS; both programs.
void install_bus_test_hook();
