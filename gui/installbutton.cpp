#include "gui/installbutton.h"

InstallButton::InstallButton(QWidget *parent) : QPushButton(parent) { }
