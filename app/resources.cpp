/*
 * Invokes Q_INIT_RESOURCE from the global namespace, as the macro requires.
 */
#include "app/resources.h"

#include <QtGlobal>

static void init_velkora_resources()
{
    Q_INIT_RESOURCE(velkora);
}

void init_resources()
{
    init_velkora_resources();
}
