/*
 * Calls the registration function generated for the velkora_payload resource explicitly.
 */
#include "device/payloadresources.h"

#include <QtGlobal>

static void init_velkora_payload()
{
    Q_INIT_RESOURCE(velkora_payload);
}

void init_payload_resources()
{
    init_velkora_payload();
}
