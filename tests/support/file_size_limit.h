// A file-size limit (RLIMIT_FSIZE) for this process while it lives, with
// SIGXFSZ ignored (as the service ignores it), so that a write past it
// fails with EFBIG; both are put back at the end, also when a check fails
// on the way.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace testsupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ign, &oldAction_);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return set_; }
    void Lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &oldAction_, nullptr);
    }

private:
    struct sigaction oldAction_ {};
    rlimit saved_{};
    bool set_ = false, lifted_ = false;
};

}  // namespace testsupport
