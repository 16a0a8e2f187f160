// The descriptors of the library's sockets: how many a libre loop of this
// process must be able to hold, and close-on-exec for the ones it opens, so
// that a program the service starts holds none of them.
#pragma once

#include <vector>

namespace ua {

// The process's descriptor limit (its soft RLIMIT_NOFILE), the size each of
// the library's libre loops is given before its first socket. At most
// kMaxLoopDescriptors: a loop's tables grow with the size, and a descriptor
// numbered above it is left out of that loop (traced).
constexpr int kMaxLoopDescriptors = 1 << 16;
int DescriptorLimit();

// Marks one descriptor close-on-exec; false when it is not open.
bool SetCloseOnExec(int fd);

// Marks close-on-exec every descriptor opened while it lives: for the
// descriptors libre opens inside a call without giving their numbers
// (the SIP socket, a loop's own).
class CloseOnExecScope {
public:
    CloseOnExecScope();
    ~CloseOnExecScope();
    CloseOnExecScope(const CloseOnExecScope&) = delete;
    CloseOnExecScope& operator=(const CloseOnExecScope&) = delete;

private:
    std::vector<int> before_;  // open descriptors, in ascending order
};

}  // namespace ua
