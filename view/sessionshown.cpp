#include "view/sessionshown.h"

namespace {

// One row: where the session is, and what the window tells. An empty field matches anything;
// the first row that matches decides.
struct Rule {
    Step next;
    std::optional<Phase> phase;
    std::optional<Outcome> outcome;
    std::optional<Situation> situation;
    Shown shown;
};

// clang-format off
const Rule rules[] = {
    // next                phase               outcome                       situation                         shown
    // The unit being served.
    { Step::write,         {},                 {},                           {},                               Shown::writing },
    { Step::await_restart, {},                 {},                           {},                               Shown::restarting },
    { Step::read_back,     {},                 {},                           {},                               Shown::verifying },
    // The offers, and the failures that wait for a click.
    { Step::offer_write,   {},                 {},                           Situation::revision_differs,      Shown::offered },
    { Step::offer_write,   {},                 {},                           Situation::downgrade,             Shown::downgrade_offered },
    { Step::offer_write,   {},                 {},                           Situation::current_but_differs,   Shown::differs_unwritten },
    { Step::offer_write,   {},                 {},                           Situation::written_but_differs,   Shown::differs },
    { Step::offer_write,   {},                 {},                           Situation::write_failed,          Shown::write_failed },
    { Step::offer_check,   {},                 {},                           {},                               Shown::check_failed },
    // How the unit ended.
    { Step::ended,         Phase::read_back,   Outcome::done,                {},                               Shown::done },
    { Step::ended,         Phase::read_back,   Outcome::already_current,     {},                               Shown::already_current },
    { Step::ended,         Phase::read_back,   Outcome::interrupted,         {},                               Shown::stopped },
    { Step::ended,         Phase::read_back,   {},                           {},                               Shown::check_failed },
    { Step::ended,         Phase::judge,       Outcome::wrong_product,       Situation::other_product,         Shown::other_product },
    { Step::ended,         Phase::judge,       Outcome::wrong_product,       {},                               Shown::no_identity },
    { Step::ended,         Phase::judge,       Outcome::not_back,            {},                               Shown::not_back },
    { Step::ended,         Phase::write,       Outcome::no_device,           {},                               Shown::device_changed },
    { Step::ended,         Phase::write,       Outcome::interrupted,         {},                               Shown::stopped },
    { Step::ended,         Phase::write,       {},                           {},                               Shown::write_failed },
    { Step::ended,         Phase::restart,     Outcome::interrupted,         {},                               Shown::written_not_checked },
    { Step::ended,         Phase::restart,     {},                           {},                               Shown::not_back },
};
// clang-format on

template<typename T> bool matches(const std::optional<T> &field, T value)
{
    return !field || *field == value;
}

} // namespace

std::optional<Shown> shown_for(const SessionState &state)
{
    for (const Rule &rule : rules) {
        if (rule.next == state.next && matches(rule.phase, state.phase)
            && matches(rule.outcome, state.outcome)
            && matches(rule.situation, state.judgement.situation))
            return rule.shown;
    }
    // The written unit: restarting until it is identified; one that cannot be identified after
    // its restart is not known to be back.
    if (state.written_whole && state.next == Step::identify)
        return Shown::restarting;
    if (state.written_whole && state.next == Step::ended && state.phase == Phase::identify)
        return Shown::not_back;
    // Identifying a new unit, or an identification that failed: the readiness line tells that.
    return std::nullopt;
}
