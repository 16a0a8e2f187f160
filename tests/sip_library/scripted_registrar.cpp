/*
 * Plays the server side of SIP on a loopback UDP socket, with one background thread doing all the
 * reading. The constructor binds the socket and starts Run, which sorts each datagram by its first
 * words into an answer, an INVITE or a REGISTER, records it under mu_ and signals cv_. The waiting
 * methods block on that same pair from the test's thread. Ask sends from the same socket, so the
 * answer to it also arrives through Run.
 */
#include "tests/sip_library/scripted_registrar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/sip_library/peers.h"

namespace sipt {

namespace {

// Gives -1 when the socket can't be made or bound; a failed bind closes the descriptor first, so
// the caller can try again without leaking one.
int UdpSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns the first matching line whole, name included and line break left out, or an empty
// string. The name must match in case. Searching from the preceding line break keeps a name inside
// another header's value from matching.
std::string Header(const std::string& msg, const std::string& name) {
    size_t at = msg.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    size_t end = msg.find("\r\n", at + 2);
    return msg.substr(at + 2, end - at - 2);
}

// A header's value, blanks around it dropped.
std::string Value(const std::string& msg, const std::string& name) {
    std::string h = Header(msg, name);
    size_t colon = h.find(':');
    if (colon == std::string::npos) return {};
    // For "Expires: 0" the colon is at 7 and both b and e are 9, which gives "0". A value of
    // blanks alone leaves b at npos and gives an empty string.
    size_t b = h.find_first_not_of(' ', colon + 1), e = h.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : h.substr(b, e - b + 1);
}

const char* Reason(int code) {
    switch (code) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 503: return "Service Unavailable";
    default: return "Failed";
    }
}

}  // namespace

ScriptedRegistrar::ScriptedRegistrar(std::vector<int> codes, std::function<long long()> stamp)
    : codes_(std::move(codes)), stamp_(std::move(stamp)) {
    // A port can be refused at bind, so each failed try asks for another; port_ keeps the one last
    // tried.
    for (int i = 0; i < 20 && fd_ < 0; ++i) fd_ = UdpSocket(port_ = FreePort());
    // Receives give up after 50 ms, so that Run looks at stop_ even when nothing arrives.
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
}

ScriptedRegistrar::~ScriptedRegistrar() {
    // The flag comes first so that Run ends at its next check, and the descriptor closes only
    // after the join, when the thread can no longer read from it.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
}

int ScriptedRegistrar::unregisters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unregisters_;
}

int ScriptedRegistrar::registers() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Run adds one entry per registration even without a stamp function, so the size is the count.
    return static_cast<int>(stamps_.size());
}

std::vector<long long> ScriptedRegistrar::stamps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stamps_;
}

bool ScriptedRegistrar::WaitRegisters(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The count is the total since construction, so registrations that came before the call
    // satisfy it too.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return static_cast<int>(stamps_.size()) >= count; });
}

std::string ScriptedRegistrar::WaitInvite(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !invite_.empty(); });
    return invite_;
}

bool ScriptedRegistrar::Ask(int port, int timeoutMs) {
    std::string callId;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A fresh number per request keeps a late answer to an earlier one from being taken for
        // this one's.
        callId = "turn-" + std::to_string(++asked_) + "@127.0.0.1";
    }
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::string req = "OPTIONS sip:ua@127.0.0.1:" + std::to_string(port) +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK" + callId.substr(0, callId.find('@')) +
                            "\r\nMax-Forwards: 70\r\nFrom: <sip:test@" + self + ">;tag=t1\r\nTo: <sip:ua@127.0.0.1>\r\n"
                            "Call-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::unique_lock<std::mutex> lock(mu_);
    // An answer that beats this wait is not missed: its Call-ID stays in answered_, which is
    // checked before blocking. Any status code counts as an answer.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::find(answered_.begin(), answered_.end(), callId) != answered_.end();
    });
}

// The second request goes out only if the first was answered, and each has the full limit, so this
// can take twice timeoutMs.
bool ScriptedRegistrar::Turn(int port, int timeoutMs) { return Ask(port, timeoutMs) && Ask(port, timeoutMs); }

void ScriptedRegistrar::Run() {
    char buf[4096];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::string m(buf, static_cast<size_t>(n));
        if (m.rfind("SIP/2.0 ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            answered_.push_back(Value(m, "Call-ID"));
            cv_.notify_all();
            continue;
        }
        if (m.rfind("INVITE ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            // Later INVITEs, repeats of the first included, leave the kept one unchanged.
            if (invite_.empty()) invite_ = m;
            cv_.notify_all();
            continue;
        }
        if (m.rfind("REGISTER ", 0) != 0) continue;
        int code = 200;
        // A request that removes the binding (expires 0) is answered 200 and
        // counted on its own; the script is for the registrations.
        const bool removes = Value(m, "Expires") == "0" || Value(m, "Contact").find(";expires=0") != std::string::npos;
        if (removes) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++unregisters_;
                cv_.notify_all();
            }
            if (quietUnregisters_) continue;
        } else {
            std::lock_guard<std::mutex> lock(mu_);
            // The number of registrations already noted is the index into the script, so this must
            // precede the push_back. With codes {403} the first gets 403 and the second, at index
            // 1, keeps 200.
            if (stamps_.size() < codes_.size()) code = codes_[stamps_.size()];
            // stamp_ runs with mu_ held, so it must not call this object's locking methods.
            stamps_.push_back(stamp_ ? stamp_() : 0);
            // Waiters are woken before the answer is sent, so a test may see the count rise before
            // the client has its response.
            cv_.notify_all();
        }
        std::string r = "SIP/2.0 " + std::to_string(code) + " " + Reason(code) + "\r\n" + Header(m, "Via") + "\r\n" +
                        Header(m, "From") + "\r\n" + Header(m, "To") + ";tag=r1\r\n" + Header(m, "Call-ID") + "\r\n" +
                        Header(m, "CSeq") + "\r\n";
        if (code == 200) r += Header(m, "Contact") + ";expires=300\r\n";
        r += "Content-Length: 0\r\n\r\n";
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace sipt
