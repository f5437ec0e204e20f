#pragma once
// The one-shot run: waits for exactly one device in its bootloader and serves it.

#include "engine/outcome.h"

class RecordFile;
class StepReporter;
class StopFlag;
struct FlowSettings;

// records may be null (no record file asked for). Returns the run's exit status: the one its
// unit's record names (written before the unit's line, so a reader that leaves at that line
// changes nothing of it), else the outcome's, or 13 once the reader has left.
int run_one_shot(const FlowSettings &settings, int timeout_ms, StepReporter &reporter,
                 const StopFlag &stop, RecordFile *records);
