#pragma once
// What builds with tests let a test change in a velkora-flash run besides the start-up's hooks:
// a tree of its own in place of sysfs's USB devices, a record file that fails as a full disk
// would while a marker file exists, short waits for the tool, and records held back before they
// are sent to the record database. The shipped program (built without tests) links the empty
// versions and changes nothing.

void install_test_hooks();
class DfuTool;
// The tool's waits from VELKORA_TEST_TOOL_WAITS_MS ("first,list,read,write" in ms), so that a
// test sees a hung tool or an endless write in seconds.
void apply_tool_test_hooks(DfuTool &tool);
