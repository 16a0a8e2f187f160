// The box's loopback control port: one text command per line, one answer
// line each ("OK ..." or "ERR ..."), on 127.0.0.1 only. A thread of its own
// reads and writes the sockets; the commands run on the UI thread, handed
// over as messages to a window of the port's own.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/core/winmsg.h"

namespace vbsim {

class Box;

class ControlPort {
public:
    explicit ControlPort(Box& box) : box_(box) {}
    ~ControlPort() { Close(); }
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

    // Listens on 127.0.0.1:`port` (0 picks one); returns the port or 0.
    int Open(int port);
    void Close();
    int Port() const { return port_; }

    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kMaxClients = 8;

private:
    void run();
    void wake();

    Box& box_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    plat::HWND window_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<int, std::string> replies_;  // connection id -> answer bytes not yet handed to the thread
    std::set<int> closing_;               // connections to close once their answers are sent
};

}  // namespace vbsim
