/*
 * Registers the payload's and the window's resources through their own functions.
 */
#include "window/resources.h"

#include "device/payloadresources.h"
#include "gui/windowresources.h"

void init_resources()
{
    init_payload_resources();
    init_window_resources();
}
