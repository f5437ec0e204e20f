/*
 * Makes the velkora_window resource collection available to Qt's file functions.
 */
#include "gui/windowresources.h"

#include <QtGlobal>

static void init_velkora_window()
{
    Q_INIT_RESOURCE(velkora_window);
}

void init_window_resources()
{
    init_velkora_window();
}
