#pragma once
// A signal transition that is taken only while its guard function holds.

#include <QSignalTransition>

#include <functional>

class GuardedTransition : public QSignalTransition {
public:
    using Guard = std::function<bool()>;

    GuardedTransition(const QObject *sender, const char *signal, Guard guard);
    ~GuardedTransition() override;

    Guard guard;

protected:
    bool eventTest(QEvent *event) override;
};
