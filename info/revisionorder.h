#pragma once
// How two firmware revisions stand to each other as version numbers: the one comparison behind
// "already current", "upgrade" and "downgrade", in the window and in velkora-flash alike.

#include <QString>

enum class RevisionOrder {
    // The first is older than the second.
    older,
    // The same revision: equal texts, or equal numbers (2.9 and 2.9.0).
    equal,
    newer,
    // Either is no version number ("abc", "v3.0.0"): nothing can be said of which is newer.
    incomparable,
};

// Dotted numbers, missing ones counting as 0, and a pre-release after '-' older than its
// release (2.9.0-rc1 < 2.9.0), its dotted parts compared as numbers where both are digits, else
// as text, a number before a text, fewer parts first. No revision at all (empty: no firmware) is
// older than any. Anything else is incomparable, unless both texts are identical.
RevisionOrder compare_revisions(const QString &first, const QString &second);
QString name_of(RevisionOrder order);
