#include "platform/core/signal_stack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {

namespace {

// Room for the crash filter's handler, whatever the system's minimum is.
constexpr std::size_t kStackBytes = 64 * 1024;

class ThreadSignalStack {
public:
    bool Set() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
        std::size_t size = kStackBytes;
        if (size < static_cast<std::size_t>(SIGSTKSZ)) size = static_cast<std::size_t>(SIGSTKSZ);
        void* mem = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED) return false;
        mprotect(mem, guard, PROT_NONE);  // an overflow of the handler itself faults, never writes past
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(mem) + guard;
        ss.ss_size = size;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(mem, guard + size);
            return false;
        }
        mem_ = mem;
        bytes_ = guard + size;
        top_ = ss.ss_sp;
        return true;
    }
    ~ThreadSignalStack() {
        if (!mem_) return;
        stack_t current{};
        // Only a stack that is still this thread's own, and not in use.
        if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != top_ || (current.ss_flags & SS_ONSTACK)) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0) munmap(mem_, bytes_);
    }

private:
    void* mem_ = nullptr;
    void* top_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace

bool UseSignalStackOnThisThread() {
    thread_local ThreadSignalStack stack;
    return stack.Set();
}

}  // namespace plat
