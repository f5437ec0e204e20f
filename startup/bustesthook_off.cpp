/*
 * Gives install_bus_test_hook() an empty body, so calling it changes nothing.
 */
#include "startup/testhooks.h"

void install_bus_test_hook() { }
