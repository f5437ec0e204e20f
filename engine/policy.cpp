#include "engine/policy.h"

namespace {

constexpr Front all_fronts[] = { Front::window, Front::one_shot, Front::forced, Front::station };

QList<PolicyRow> make_table()
{
    QList<PolicyRow> rows;
    const auto everywhere = [&rows](Situation situation, Action action, const char *why) {
        for (Front front : all_fronts)
            rows.append({ situation, front, action, why });
    };
    const auto headless = [&rows](Situation situation, Action action, const char *why) {
        for (Front front : { Front::one_shot, Front::forced, Front::station })
            rows.append({ situation, front, action, why });
    };
    everywhere(Situation::not_identified, Action::refuse, "nothing known to judge");
    everywhere(Situation::other_product, Action::refuse, "never write another product");
    rows.append({ Situation::blank_otp, Front::window, Action::offer_write,
                  "a person sees the device and decides; the window offers the write" });
    headless(Situation::blank_otp, Action::refuse,
             "unattended, nobody can tell which product a blank OTP belongs to");
    rows.append({ Situation::revision_differs, Front::window, Action::offer_write,
                  "the upgrade waits for the click" });
    headless(Situation::revision_differs, Action::write, "running the program is the request");
    for (Front front : { Front::window, Front::one_shot, Front::station })
        rows.append({ Situation::revision_current, front, Action::compare_first,
                      "a current unit is only checked" });
    rows.append({ Situation::revision_current, Front::forced, Action::write,
                  "--force asks for the write" });
    rows.append({ Situation::current_but_differs, Front::window, Action::offer_write,
                  "the window offers the upgrade again" });
    headless(Situation::current_but_differs, Action::write,
             "the operator asked for a unit that runs the image; this is the window's click");
    everywhere(Situation::write_failed, Action::report_failure,
               "a failed write is never reported as written nor read back as if it were");
    return rows;
}

} // namespace

const QList<PolicyRow> &policy_table()
{
    static const QList<PolicyRow> table = make_table();
    return table;
}

Action decide(Situation situation, Front front)
{
    for (const PolicyRow &row : policy_table()) {
        if (row.situation == situation && row.front == front)
            return row.action;
    }
    return Action::refuse;
}

Situation situation_of(Verdict verdict)
{
    switch (verdict) {
    case Verdict::not_identified:
        return Situation::not_identified;
    case Verdict::blank_otp:
        return Situation::blank_otp;
    case Verdict::other_product:
        return Situation::other_product;
    case Verdict::revision_differs:
        return Situation::revision_differs;
    case Verdict::revision_current:
        return Situation::revision_current;
    }
    return Situation::not_identified;
}
