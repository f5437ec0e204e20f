#pragma once
// The one-shot run: waits for exactly one device in its bootloader and serves it.

#include "engine/outcome.h"

class RecordFile;
class StepReporter;
class StopFlag;
struct FlowSettings;

// records may be null (no record file asked for).
Outcome run_one_shot(const FlowSettings &settings, int timeout_ms, StepReporter &reporter,
                     const StopFlag &stop, RecordFile *records);
