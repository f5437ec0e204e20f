#pragma once
// Joins the upgrade state machine to the window: status lines, button, progress, log toggle.

class GuiSettings;
class MainWindow;
class QApplication;
class SM_A;
class SM_B;

void wire_application(QApplication *app, MainWindow *main_window, SM_A *worker, SM_B *machine,
                      GuiSettings *gui_settings);
// Stops the worker thread and waits until it has ended.
void stop_worker(SM_A *worker);
