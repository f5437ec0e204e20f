/*
 * Policy is data here: make_table lists an action for each pair of situation and front-end, and
 * decide looks the pair up. A verdict enters through situation_of; the situations that arise
 * later, such as a failed write or a difference found by a check, are given to decide directly.
 * The table is built once and then only read. Unattended, its rows allow one write per unit:
 * revision_differs gives write, written gives compare_first, and written_but_differs gives
 * report_failure, not another write.
 */
#include "engine/policy.h"

namespace {

// The table's completeness rests on this list: a new front-end must be added here, and also to
// headless and the single rows where it applies.
constexpr Front all_fronts[] = { Front::window, Front::one_shot, Front::forced, Front::station };

// Eleven situations times four front-ends make 44 rows, each pair once. A situation gets its four
// either from everywhere, from one window row plus headless, or, for revision_current, from three
// rows plus one for forced.
QList<PolicyRow> make_table()
{
    QList<PolicyRow> rows;
    const auto everywhere = [&rows](Situation situation, Action action, const char *why) {
        for (Front front : all_fronts)
            rows.append({ situation, front, action, why });
    };
    // The front-ends without a person to click: they act or report where the window makes an
    // offer.
    const auto headless = [&rows](Situation situation, Action action, const char *why) {
        for (Front front : { Front::one_shot, Front::forced, Front::station })
            rows.append({ situation, front, action, why });
    };
    everywhere(Situation::not_identified, Action::refuse, "nothing known to judge");
    everywhere(Situation::other_product, Action::refuse, "never write another product");
    everywhere(Situation::blank_otp, Action::refuse,
               "nobody can tell which product a blank OTP belongs to");
    rows.append({ Situation::revision_differs, Front::window, Action::offer_write,
                  "the upgrade waits for the click" });
    headless(Situation::revision_differs, Action::write, "running the program is the request");
    // Here the split is not window against headless: forced alone leaves the group, because
    // --force skips the comparison that would spare a current unit the write.
    for (Front front : { Front::window, Front::one_shot, Front::station })
        rows.append({ Situation::revision_current, front, Action::compare_first,
                      "a current unit is only checked" });
    rows.append({ Situation::revision_current, Front::forced, Action::write,
                  "--force asks for the write" });
    rows.append({ Situation::current_but_differs, Front::window, Action::offer_write,
                  "the window offers the upgrade again" });
    // Reached when compare_first on a current unit finds a difference. A forced unit is written
    // without that comparison, yet it has a row too, so that the table stays whole.
    headless(Situation::current_but_differs, Action::write,
             "the operator asked for a unit that runs the image; this is the window's click");
    rows.append({ Situation::write_failed, Front::window, Action::offer_write,
                  "the flash is incomplete: the window offers the write again" });
    headless(Situation::write_failed, Action::report_failure,
             "unattended, a failed write ends the unit as write_failed");
    // This holds for forced as well: --force skips the check before a write, not the one after it.
    everywhere(Situation::written, Action::compare_first,
               "a write is checked before anything is said of it");
    rows.append({ Situation::written_but_differs, Front::window, Action::offer_write,
                  "the window offers the write again" });
    headless(Situation::written_but_differs, Action::report_failure,
             "unattended, a unit written whole that reads back different is not written again");
    // The window offers a check rather than a write, since a read-back that failed tells nothing
    // against the flash.
    rows.append({ Situation::check_failed, Front::window, Action::offer_check,
                  "nothing was compared: the window offers the check again" });
    headless(Situation::check_failed, Action::report_failure,
             "unattended, the unit ends as not checked");
    rows.append({ Situation::downgrade, Front::window, Action::offer_write,
                  "the window offers the one image it carries; the click decides" });
    // forced is among these, so --force alone does not write an older image.
    headless(Situation::downgrade, Action::refuse,
             "an older image is written only when --allow-downgrade asks for it");
    return rows;
}

} // namespace

const QList<PolicyRow> &policy_table()
{
    // Built on the first call; the language lets only one thread build a local static while others
    // wait, so units served in parallel can share it.
    static const QList<PolicyRow> table = make_table();
    return table;
}

Action decide(Situation situation, Front front)
{
    // The first match wins, so a second row for the same pair would have no effect.
    for (const PolicyRow &row : policy_table()) {
        if (row.situation == situation && row.front == front)
            return row.action;
    }
    // A pair without a row falls to the action that writes nothing.
    return Action::refuse;
}

// Only five situations come from a verdict. downgrade is not among them: the caller has to find it
// by comparing the revisions and pass it to decide itself.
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
    // An unknown verdict is treated as an unidentified unit, which the table refuses in each
    // front-end.
    return Situation::not_identified;
}

QString name_of(Situation situation)
{
    switch (situation) {
    case Situation::not_identified:
        return QStringLiteral("not_identified");
    case Situation::blank_otp:
        return QStringLiteral("blank_otp");
    case Situation::other_product:
        return QStringLiteral("other_product");
    case Situation::revision_differs:
        return QStringLiteral("revision_differs");
    case Situation::revision_current:
        return QStringLiteral("revision_current");
    case Situation::current_but_differs:
        return QStringLiteral("current_but_differs");
    case Situation::write_failed:
        return QStringLiteral("write_failed");
    case Situation::written:
        return QStringLiteral("written");
    case Situation::written_but_differs:
        return QStringLiteral("written_but_differs");
    case Situation::check_failed:
        return QStringLiteral("check_failed");
    case Situation::downgrade:
        return QStringLiteral("downgrade");
    }
    return QString();
}

QString name_of(Action action)
{
    switch (action) {
    case Action::refuse:
        return QStringLiteral("refuse");
    case Action::offer_write:
        return QStringLiteral("offer_write");
    case Action::write:
        return QStringLiteral("write");
    case Action::compare_first:
        return QStringLiteral("compare_first");
    case Action::offer_check:
        return QStringLiteral("offer_check");
    case Action::report_failure:
        return QStringLiteral("report_failure");
    }
    return QString();
}
