// The library's sockets. A call's RTP socket, read in the media clock's
// loop, leaves that loop before it closes, also while another process still
// holds it (a child that inherited it): no handler of any loop is left on a
// closed socket, and the next call's reads never reach freed memory. Every
// socket the library opens is close-on-exec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "tests/sip_library/peers.h"

using pjsip_vr::SipEventRecord;
using sipt::EventWindow;

#if defined(__SANITIZE_ADDRESS__)
// libre is not instrumented: a handler of libre's that reads a freed socket
// shows only when freed memory no longer holds what it held.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }
#endif

namespace {

// This process's sockets: descriptor to inode.
std::map<int, unsigned long> Sockets() {
    std::map<int, unsigned long> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
        unsigned long ino = 0;
        if (std::sscanf(link, "socket:[%lu]", &ino) == 1) out[std::atoi(e->d_name)] = ino;
    }
    closedir(d);
    return out;
}

// The inodes of the files every epoll instance of this process watches.
std::set<unsigned long> Watched() {
    std::set<unsigned long> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char link[64] = {};
        const std::string name = e->d_name;
        if (readlink(("/proc/self/fd/" + name).c_str(), link, sizeof link - 1) <= 0) continue;
        if (std::string(link) != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + name);
        for (std::string line; std::getline(info, line);) {
            const size_t at = line.find(" ino:");
            if (line.rfind("tfd:", 0) == 0 && at != std::string::npos)
                out.insert(std::stoul(line.substr(at + 5), nullptr, 16));
        }
    }
    closedir(d);
    return out;
}

int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

bool IsState(const SipEventRecord& r, const char* state) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == state;
}

// A child of this process that holds every descriptor it had at its start
// until it is let go (the descriptors' close-on-exec does not matter: it
// does not exec).
class HoldingChild {
public:
    HoldingChild() {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[1]);
            char c;
            while (read(p[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(p[0]);
        release_ = p[1];
    }
    ~HoldingChild() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

class SipSockets : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        before = Sockets();
        ASSERT_EQ(sipt::InitOnFreshPortWhenTaken(sipPort, [&](int p) { return PjsipInit(win.hwnd(), p, 0, 0, 0); }, PjsipShutdown), 0);
        ASSERT_EQ(PjsipRegister(("127.0.0.1:" + std::to_string(sipPort)).c_str(), "me", "", &acc), 0);
    }
    void TearDown() override { PjsipShutdown(); }

    // A call to this library itself, answered: two calls with audio both
    // ways. Their ids (caller's, callee's).
    std::pair<int, int> SelfCall() {
        const size_t mark = win.events.size();
        EXPECT_EQ(PjsipMakeCall(acc, ("sip:me@127.0.0.1:" + std::to_string(sipPort)).c_str()), 0);
        const int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 5000, mark);
        if (in < 0) return {-1, -1};
        const int callee = win.events[in].CallId;
        EXPECT_EQ(PjsipAnswer(acc, callee, 200), 0);
        int media = 0;
        win.Wait([&] {
            media = 0;
            for (size_t i = mark; i < win.events.size(); ++i)
                media += win.events[i].Type == pjsip_vr::SipEventMediaState && win.events[i].Code == 1;
            return media >= 2;
        });
        EXPECT_GE(media, 2);
        const int out = win.WaitEvent([](auto& r) { return IsState(r, "CALLING"); }, 0, mark);
        return {out < 0 ? -1 : win.events[out].CallId, callee};
    }

    // The RTP sockets of the calls now up: new sockets of an even port whose
    // next port is a new socket too (its RTCP). Descriptor to inode.
    std::map<int, unsigned long> CallRtp() {
        std::map<int, unsigned long> now = Sockets(), rtp;
        std::set<int> ports;
        for (auto [fd, ino] : now)
            if (!before.count(fd)) ports.insert(LocalPort(fd));
        for (auto [fd, ino] : now) {
            const int port = LocalPort(fd);
            if (!before.count(fd) && port > 0 && port % 2 == 0 && ports.count(port + 1)) rtp[fd] = ino;
        }
        return rtp;
    }

    // Waits until the clock's loop has taken up the calls' RTP sockets
    // (they are read before each of its ticks).
    bool Watching(const std::map<int, unsigned long>& rtp) {
        return win.Wait([&] {
            const std::set<unsigned long> w = Watched();
            for (auto [fd, ino] : rtp)
                if (!w.count(ino)) return false;
            return true;
        });
    }

    EventWindow win;
    int sipPort = sipt::FreePort();
    std::int32_t acc = -1;
    std::map<int, unsigned long> before;
};

// Starts with a call and shutdowns, again and again, leave the process the
// descriptors it had after the first (the library's own loop stays).
TEST(SipSocketsOverStarts, StartsAndShutdownsLeaveNoDescriptorBehind) {
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    EventWindow win;
    auto count = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    };
    int first = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int port = sipt::FreePort();
        const size_t mark = win.events.size();
        ASSERT_EQ(PjsipInit(win.hwnd(), port, 0, 0, 0), 0);
        std::int32_t acc = -1;
        ASSERT_EQ(PjsipRegister(("127.0.0.1:" + std::to_string(port)).c_str(), "me", "", &acc), 0);
        ASSERT_EQ(PjsipMakeCall(acc, ("sip:me@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        const int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 5000, mark);
        ASSERT_GE(in, 0);
        ASSERT_EQ(PjsipAnswer(acc, win.events[in].CallId, 200), 0);
        ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventMediaState; }, 5000, mark), 0);
        EXPECT_EQ(PjsipShutdown(), 0);
        if (i == 0) first = count();
        else EXPECT_EQ(count(), first);
    }
}

TEST_F(SipSockets, EverySocketTheLibraryOpensIsCloseOnExec) {
    const auto [caller, callee] = SelfCall();
    ASSERT_GE(caller, 0);
    ASSERT_TRUE(Watching(CallRtp()));
    int opened = 0;
    for (auto [fd, ino] : Sockets()) {
        if (before.count(fd)) continue;
        ++opened;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket on port " << LocalPort(fd);
    }
    // The SIP socket and two calls' RTP and RTCP.
    EXPECT_GE(opened, 5);
    EXPECT_EQ(PjsipHangUp(acc, caller, 0), 0);
}

TEST_F(SipSockets, ACallsSocketLeavesTheClocksLoopBeforeItClosesWhileAChildStillHoldsIt) {
    const auto [caller, callee] = SelfCall();
    ASSERT_GE(caller, 0);
    const std::map<int, unsigned long> rtp = CallRtp();
    ASSERT_EQ(rtp.size(), 2u);
    ASSERT_TRUE(Watching(rtp));
    std::map<int, int> ports;  // of the RTP and RTCP sockets of the call
    std::set<int> rtpPorts;
    for (auto [fd, ino] : rtp) rtpPorts.insert(LocalPort(fd));
    for (auto [fd, ino] : Sockets()) {
        const int port = LocalPort(fd);
        if (!before.count(fd) && (rtpPorts.count(port) || rtpPorts.count(port - 1))) ports[fd] = port;
    }
    ASSERT_EQ(ports.size(), 4u);

    HoldingChild child;
    ASSERT_TRUE(child.Running());
    const size_t mark = win.events.size();
    ASSERT_EQ(PjsipHangUp(acc, caller, 0), 0);
    win.Wait([&] {
        int ended = 0;
        for (size_t i = mark; i < win.events.size(); ++i) ended += IsState(win.events[i], "DISCONNCTD");
        return ended >= 2;
    });
    // Closed here (the child keeps them open), and watched by no loop.
    ASSERT_TRUE(win.Wait([&] {
        const auto now = Sockets();
        for (auto [fd, port] : ports)
            if (now.count(fd)) return false;
        return true;
    })) << "the call's sockets stay open";
    const std::set<unsigned long> watched = Watched();
    for (auto [fd, ino] : rtp) EXPECT_FALSE(watched.count(ino)) << "a loop still watches the closed socket " << fd;

    // Their numbers stay taken, so that no new socket reuses them; what
    // reaches the old ports waits there (the child never reads it). The
    // next call's reads in the clock's loop touch none of it.
    std::vector<int> placeholders;
    for (auto [fd, port] : ports) {
        const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(devnull, 0);
        if (devnull != fd) {  // (the lowest free number may be this one)
            ASSERT_EQ(dup3(devnull, fd, O_CLOEXEC), fd);
            close(devnull);
        }
        placeholders.push_back(fd);
    }
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    for (auto [fd, port] : ports) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char packet[172] = {char(0x80), 0};
        for (int i = 0; i < 4; ++i) sendto(tx, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(tx);
    sipt::TempDir dir;
    const auto [caller2, callee2] = SelfCall();
    ASSERT_GE(caller2, 0);
    const std::map<int, unsigned long> rtp2 = CallRtp();
    ASSERT_TRUE(Watching(rtp2));
    // Half a second of the second call's audio, as its recorder counts it.
    ASSERT_EQ(PjsipStartRecord(dir.file("second.wav").c_str()), 0);
    EXPECT_TRUE(win.Wait([&] {
        std::ifstream f(dir.file("second.wav"), std::ios::binary | std::ios::ate);
        return f && f.tellg() > 44 + 8000;
    }));
    EXPECT_EQ(PjsipStopRecord(), 0);
    EXPECT_EQ(PjsipHangUp(acc, caller2, 0), 0);
    PjsipShutdown();
    for (int fd : placeholders) close(fd);
}

}  // namespace
