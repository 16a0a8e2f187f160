// A process's threads as the kernel counts them: by "tid name", each
// thread's context switches (voluntary and not), its CPU time so far and the
// time it waited, ready to run, for a core.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace threadcounts {

struct ThreadCount {
    long switches = 0;
    double cpuNs = 0;
    double waitNs = 0;  // ready to run, but no core was free
    bool read = false;  // its switches and its CPU time were there to read
};

inline std::map<std::string, ThreadCount> Threads(int pid) {
    std::map<std::string, ThreadCount> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream status(task.path() / "status");
        ThreadCount c;
        int counts = 0;
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos) {
                c.switches += std::atol(line.c_str() + line.find(':') + 1);
                ++counts;
            }
        std::ifstream schedstat(task.path() / "schedstat");
        c.read = counts == 2 && static_cast<bool>(schedstat >> c.cpuNs >> c.waitNs);
        out[task.path().filename().string() + " " + name] = c;
    }
    return out;
}

// The context switches so far of the process's thread of that name; -1
// when it has none.
inline long SwitchesOf(int pid, const std::string& name) {
    for (const auto& [thread, c] : Threads(pid))
        if (thread.substr(thread.find(' ') + 1) == name) return c.switches;
    return -1;
}

// The time all the process's threads so far waited for a core, in seconds.
inline double WaitedSeconds(int pid) {
    double ns = 0;
    for (const auto& [thread, c] : Threads(pid)) ns += c.waitNs;
    return ns / 1e9;
}

}  // namespace threadcounts
