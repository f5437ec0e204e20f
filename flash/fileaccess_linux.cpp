/*
 * Opens files on Linux, with descriptors closed in programs started later, and recognises socket
 * modes.
 */
#include "flash/fileaccess.h"

#include <fcntl.h>

namespace file_access {

int open_for_reading(const QByteArray &name)
{
    return ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_socket(unsigned mode)
{
    return S_ISSOCK(mode);
}

} // namespace file_access
