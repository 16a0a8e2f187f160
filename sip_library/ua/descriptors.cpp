/*
 * Takes a sorted snapshot of the open descriptors from /proc/self/fd when a scope starts and
 * another when it ends, and marks those present only in the second; also bounds the descriptor
 * limit.
 */
#include "sip_library/ua/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace ua {

namespace {
// The descriptors open now, in ascending order.
std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const int fd = std::atoi(e->d_name);
        // Skips the listing's own descriptor, which closedir frees before the caller sees the
        // result.
        if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}
}  // namespace

int DescriptorLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return kMaxLoopDescriptors;
    // A soft limit of 256 gives 1024, one of 1048576 gives 65536.
    return static_cast<int>(std::clamp<rlim_t>(l.rlim_cur, 1024, kMaxLoopDescriptors));
}

bool SetCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return (flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

CloseOnExecScope::CloseOnExecScope() : before_(OpenDescriptors()) {}

CloseOnExecScope::~CloseOnExecScope() {
    // The binary search relies on the ascending order OpenDescriptors returns.
    for (int fd : OpenDescriptors())
        if (!std::binary_search(before_.begin(), before_.end(), fd)) SetCloseOnExec(fd);
}

}  // namespace ua
