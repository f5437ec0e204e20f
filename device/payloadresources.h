#pragma once

// Registers the payload compiled into the device library (the tool and the firmware image);
// the library is static, so its resource object must be pulled in explicitly.
void init_payload_resources();
