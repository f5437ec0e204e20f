#pragma once
// The tool's one button: starts the upgrade once the state machine allows it. Enter presses it
// as Space does, and it shows a clear frame while it has the keyboard focus.

#include <QPushButton>

class InstallButton : public QPushButton {
    Q_OBJECT

public:
    explicit InstallButton(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
