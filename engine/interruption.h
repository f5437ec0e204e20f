#pragma once
// What a phase of the upgrade asks of whoever may stop it: the window's worker and the
// command-line program each stop in their own way.

class Interruption {
public:
    virtual ~Interruption() = default;
    virtual bool requested() const = 0;
    // Sleeps the interval unless a stop comes first; true when a stop was requested.
    virtual bool sleep(int interval_ms) const = 0;
    // Told when a write starts and ends: a stop meanwhile waits for it.
    virtual void writing(bool /*in_progress*/) const { }
};
