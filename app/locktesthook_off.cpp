/*
 * Leaves the machine lock's name unchanged, whatever the environment holds.
 */
#include "app/testhooks.h"

void install_lock_test_hook() { }
