#pragma once
// velkora-flash from its command line to its exit status: the window's start-up of the device
// side (mode, payload, work area), then the one-shot run or the station.

class QCoreApplication;

// Returns the exit status; the application object exists, termination signals are held.
int run_flash_program(QCoreApplication &app);
