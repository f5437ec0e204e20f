#include "flash/logport.h"

#include <QThread>

namespace {

// Kept in the thread's own name, which a debugger shows too; read only by the thread itself.
const QLatin1String prefix("unit ");

} // namespace

LogPort::LogPort(const QString &port_path) : m_previous(QThread::currentThread()->objectName())
{
    QThread::currentThread()->setObjectName(prefix + port_path);
}

LogPort::~LogPort()
{
    QThread::currentThread()->setObjectName(m_previous);
}

QString LogPort::current()
{
    const QString name = QThread::currentThread()->objectName();
    return name.startsWith(prefix) ? name.mid(prefix.size()) : QString();
}
