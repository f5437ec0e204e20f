#pragma once

// Registers the window's own resources (settings file, fonts, background picture).
void init_window_resources();
