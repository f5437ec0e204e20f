#pragma once
// Start-up and teardown of the whole program.

// Returns false when the program cannot start; the reason has been written to the error stream.
bool set_up_application();
int tear_down_application(int exec_result);
void start_worker();
