#pragma once

// Registers the compiled-in resources; the libraries are static, so their resource
// objects must be pulled in explicitly by every program and test that links them.
void init_resources();
