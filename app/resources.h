#pragma once

// Registers the compiled-in resources; the core library is static, so its resource
// object must be pulled in explicitly by every program and test that links it.
void init_resources();
