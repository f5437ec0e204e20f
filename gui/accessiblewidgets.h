#pragma once
// How a screen reader meets the window's two changing widgets. The status line is an alert: a
// live region whose new words are announced when they change, not only when it is visited. The
// progress bar is read by its caption and percentage and offers nothing to change: a bar the
// user cannot move has no Increase or Decrease.

class QWidget;

// Registers the two interfaces for the whole program; the status line is known by its object
// name, statusLabel. Safe to call more than once.
void install_accessible_widgets();
// Tells a screen reader that the status line says something new: it is announced as an alert
// that appears.
void announce_status(QWidget *status_label);
