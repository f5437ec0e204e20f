// A Windows console or pipe cannot be watched by the event loop as a descriptor is: the station
// takes no commands there yet.

#include "flash/operatorinput.h"

OperatorInput::OperatorInput(QObject *parent) : QObject(parent) { }

OperatorInput::~OperatorInput() = default;

bool OperatorInput::start(Mode mode)
{
    m_mode = mode;
    return false;
}

void OperatorInput::readable() { }

void OperatorInput::restore() { }
