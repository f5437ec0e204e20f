#pragma once
// Start-up and teardown of the whole program.

#include <QPointer>

class GuiSettings;
class MainWindow;
class SM_A;
class SM_B;

extern GuiSettings *gui_settings;
extern QPointer<MainWindow> main_window;
extern SM_A *worker;
extern SM_B *machine;

// Returns false when the program cannot start; the reason has been written to the error stream.
bool set_up_application();
int tear_down_application(int exec_result);
void start_worker();
