#include "control/guardedtransition.h"

GuardedTransition::GuardedTransition(const QObject *sender, const char *signal, Guard guard)
    : QSignalTransition(sender, signal), guard(std::move(guard))
{
}

GuardedTransition::~GuardedTransition() = default;

bool GuardedTransition::eventTest(QEvent *event)
{
    // The guard runs only for the expected signal of the expected sender.
    if (!QSignalTransition::eventTest(event))
        return false;
    return guard ? guard() : true;
}
