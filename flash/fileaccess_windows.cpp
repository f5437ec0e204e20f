// Windows has no FIFOs or sockets in its file system, and its C runtime reads text files with
// their line ends changed unless told to read bytes.

#include "flash/fileaccess.h"

#include <fcntl.h>
#include <io.h>

namespace file_access {

int open_for_reading(const QByteArray &name)
{
    return ::_open(name.constData(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool is_socket(unsigned)
{
    return false;
}

} // namespace file_access
