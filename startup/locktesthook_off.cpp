/*
 * Satisfies callers of the lock hook while changing nothing at run time.
 */
#include "startup/testhooks.h"

void install_lock_test_hook() { }
