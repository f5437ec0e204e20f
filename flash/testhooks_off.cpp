/*
 * Both hooks do nothing here, whatever the environment variables are.
 */
#include "flash/testhooks.h"

void install_test_hooks() { }
void apply_tool_test_hooks(DfuTool &) { }
