/*
 * Serves text commands over loopback TCP with one socket thread, while the commands themselves run
 * in the handler of a message window. The thread cuts the input into lines and posts each with its
 * connection id; the handler runs it, stores the answer in replies_ and writes to a pipe that
 * wakes the thread, which then sends it. Only replies_ and closing_ are shared this way, both
 * under mutex_; the client table belongs to the thread alone. Close must join the thread before it
 * destroys the window and closes the descriptors, because the thread uses them all.
 */
#include "platform/voicebox/control_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/voicebox/sim.h"

namespace vbsim {
namespace {

constexpr std::uint32_t kCommandMessage = plat::WM_USER + 1;

// State of one connection. `in` holds received bytes that don't yet form a full line, `out` holds
// answer bytes the socket hasn't accepted.
struct Client {
    int fd = -1;
    std::string in, out;
    bool closing = false;  // close once `out` is sent
};

}  // namespace

int ControlPort::Open(int port) {
    // Makes a second Open start from a clean state, with the earlier thread and sockets gone.
    Close();
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return 0;
    int one = 1;
    // Allows the same port to be bound again soon after a restart, while old connections still
    // linger in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        Close();
        return 0;
    }
    // getsockname has replaced the requested port with the bound one, so this is the real number
    // even when 0 was asked for.
    port_ = ntohs(a.sin_port);
    window_ = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
        if (m.message != kCommandMessage) return 0;
        std::string line(m.record.begin(), m.record.end());
        bool quit = line == "quit";
        std::string answer = (quit ? std::string("OK bye") : box_.Command(line)) + "\n";
        {
            // Taken only after the command has run, so a slow command doesn't hold up the socket
            // thread. Answer and close mark are set under one lock, so the thread can't see the
            // mark without its "OK bye".
            std::lock_guard<std::mutex> lock(mutex_);
            replies_[static_cast<int>(m.wParam)] += answer;
            if (quit) closing_.insert(static_cast<int>(m.wParam));
        }
        wake();
        return 0;
    });
    // An earlier Close leaves this true, and the new thread would end at once without the reset.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return port_;
}

void ControlPort::wake() {
    if (wakeFds_[1] >= 0) {
        char c = 1;
        // The result can be ignored: when the non-blocking pipe is full, a wake-up is already
        // pending.
        [[maybe_unused]] ssize_t n = write(wakeFds_[1], &c, 1);
    }
}

void ControlPort::Close() {
    if (thread_.joinable()) {
        // Set before the wake-up; otherwise the thread could check the flag too early and sleep in
        // poll again with no one to wake it.
        stop_ = true;
        wake();
        thread_.join();
    }
    if (window_) plat::DestroyWindow(window_);
    window_ = 0;
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    port_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Connection ids start at 1 again in the next run, so answers left here could reach the wrong
    // client.
    replies_.clear();
    closing_.clear();
}

void ControlPort::run() {
    pthread_setname_np(pthread_self(), "box-control");
    std::map<int, Client> clients;  // by connection id
    // Ids aren't reused within a run, unlike descriptors, so a late answer to a closed connection
    // finds no client and is dropped.
    int nextId = 1;
    while (!stop_) {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({wakeFds_[0], POLLIN, 0});
        for (auto& [id, c] : clients) {
            // POLLOUT is requested only while bytes wait; an idle socket is nearly always writable
            // and would make poll return at once.
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char buf[64];
            // The pipe is emptied before the answers are taken. An answer arriving in between is
            // either taken now or leaves a byte for the next round; the reverse order could lose
            // its wake-up.
            while (read(wakeFds_[0], buf, sizeof buf) > 0) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, text] : replies_) {
                auto it = clients.find(id);
                if (it != clients.end()) it->second.out += text;
            }
            for (int id : closing_) {
                auto it = clients.find(id);
                if (it != clients.end()) it->second.closing = true;
            }
            replies_.clear();
            closing_.clear();
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // A client beyond the limit is closed without an answer.
                if (clients.size() >= kMaxClients) ::close(fd);
                else clients[nextId++] = Client{fd, {}, {}, false};
            }
        }
        // Walks the ids saved before poll, so a client accepted just now waits for the next round.
        // Entries 0 and 1 are the listener and the pipe, hence i + 2.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto it = clients.find(ids[i]);
            if (it == clients.end()) continue;
            Client& c = it->second;
            short ev = fds[i + 2].revents;
            bool drop = false;
            if (ev & POLLIN) {
                char buf[1024];
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    drop = true;
                } else if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    std::size_t nl;
                    // One read can hold several lines or a part of one: "lift\r\nri" posts "lift"
                    // and keeps "ri" for later bytes to complete.
                    while ((nl = c.in.find('\n')) != std::string::npos) {
                        std::string line = c.in.substr(0, nl);
                        c.in.erase(0, nl + 1);
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        plat::PostMessage(window_, kCommandMessage, static_cast<plat::WPARAM>(ids[i]), 0,
                                          plat::Record(line.begin(), line.end()));
                    }
                    // Complete lines are already removed, so the limit applies to the unfinished
                    // rest.
                    if (c.in.size() > kMaxLine) {
                        c.out += "ERR line too long\n";
                        c.in.clear();
                        c.closing = true;
                    }
                }
            } else if (ev & (POLLHUP | POLLERR)) {
                drop = true;
            }
            if (!drop && !c.out.empty()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the process. Whatever isn't accepted stays in `out`.
                ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) drop = true;
            }
            if (drop || (c.closing && c.out.empty())) {
                ::close(c.fd);
                clients.erase(it);
            }
        }
    }
    for (auto& [id, c] : clients) ::close(c.fd);
}

}  // namespace vbsim
