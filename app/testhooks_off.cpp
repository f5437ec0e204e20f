/*
 * Does nothing, so a caller needs no build condition around the hook.
 */
#include "app/testhooks.h"

void install_test_hooks() { }
