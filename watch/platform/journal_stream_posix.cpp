// Standard error as the journal: systemd sets JOURNAL_STREAM to the device
// and inode of the stream it connected.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "service_posix.h"

namespace tillwire::watch {

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat seen {};
    return ::fstat(STDERR_FILENO, &seen) == 0 && static_cast<unsigned long long>(seen.st_dev) == device &&
           static_cast<unsigned long long>(seen.st_ino) == inode;
}

}  // namespace tillwire::watch
