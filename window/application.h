#pragma once
// Start-up and teardown of the whole program.

#include <QPointer>

class DfuTool;
class FontWarmUp;
class GuiSettings;
class MainWindow;
class SM_A;
class SM_B;

extern GuiSettings *gui_settings;
extern QPointer<MainWindow> main_window;
extern SM_A *worker;
extern SM_B *machine;

// Returns false when the program cannot start; the reason has been written to the error stream.
// The tool, installed by the caller for the whole run, is set to the mode's tool. Fonts, when
// given, is the font configuration read ahead since the start of main.
bool set_up_application(DfuTool &tool, FontWarmUp *fonts = nullptr);
// The exit status when set_up_application returned false: 0 when another window of this user
// runs and was brought to the front.
extern int start_up_failure_status;
int tear_down_application(int exec_result);
void start_worker();
