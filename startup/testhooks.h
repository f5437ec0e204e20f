#pragma once
// What builds with tests let a test change in either program's run: each run a machine lock of
// its own and a tree of its own in place of the USB device nodes watched. The shipped programs
// (built without tests) link the empty versions and change nothing.

// The machine lock's name from VELKORA_TEST_MACHINE_LOCK; both programs.
void install_lock_test_hook();
// The tree of USB device nodes watched, from VELKORA_TEST_USB_BUS; both programs.
void install_bus_test_hook();
