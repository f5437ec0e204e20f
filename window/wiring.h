#pragma once
// Joins the upgrade state machine to the window: status lines, button, progress, log toggle.

class GuiSettings;
class MainWindow;
class QApplication;
class QString;
class SM_A;
class SM_B;
struct ToolFault;

void wire_application(QApplication *app, MainWindow *main_window, SM_A *worker, SM_B *machine,
                      GuiSettings *gui_settings);
// Stops the worker thread and waits until it has ended, except for a write in progress, which
// is never cut: the worker then ends right after it.
void stop_worker(SM_A *worker);
// Tells in the status line why the device tool cannot run (no work area, a full disk, a tool
// that cannot start) and what to do; the window serves no device.
void show_tool_fault(MainWindow *main_window, const ToolFault &fault);
// The start-up version check got no answer: while no device is found, the status line says
// that the device tool does not start.
void show_tool_not_starting(MainWindow *main_window);
// Another program holds the machine lock: the window says who, and serves no device.
void show_locked_out(MainWindow *main_window, const QString &holder);
