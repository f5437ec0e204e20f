#pragma once
// Start-up and teardown of the whole program.

void set_up_application();
int tear_down_application(int exec_result);
void start_worker();
