#pragma once
// The tool's one button: starts the upgrade once the state machine allows it.

#include <QPushButton>

class InstallButton : public QPushButton {
    Q_OBJECT

public:
    explicit InstallButton(QWidget *parent = nullptr);
};
