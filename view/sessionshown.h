#pragma once
// What the window tells for each state of the upgrade session: the one table from the session's
// step, the phase it last took a result of, its outcome and its judgement to a Shown.

#include "engine/upgradesession.h"
#include "view/screen.h"

#include <optional>

// The Shown for the session's state; none while the session identifies a unit that is new to
// it, so that the last outcome stays in view until the new unit is judged.
std::optional<Shown> shown_for(const SessionState &state);
