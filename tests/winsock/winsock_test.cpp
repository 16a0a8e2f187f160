// The Winsock layer on real loopback sockets, polled by the test itself so
// that every posted event can be checked in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/winsock/winsock.h"

namespace ws = plat::ws;

namespace {

constexpr std::uint32_t kServerMsg = 4026;
constexpr std::uint32_t kClientMsg = 4027;

struct Event {
    std::uint32_t msg;
    ws::SOCKET s;
    int event;
    int error;
    bool stale;
};

// Every free descriptor of the process taken (under a lowered limit) while
// it lives; given back, and the limit restored, at its end.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        full_ = TakeAll();
    }
    // Takes every descriptor free now; false unless the limit stopped it.
    bool TakeAll() {
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return errno == EMFILE;
            fds_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : fds_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Full() const { return full_; }
    // Gives one descriptor back.
    void FreeOne() {
        ::close(fds_.back());
        fds_.pop_back();
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
    bool full_ = false;
};

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws::SetManualPolling(true);
        ASSERT_EQ(ws::WSAStartup(0x0101, nullptr), 0);
        hwnd = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            if (m.message == kServerMsg || m.message == kClientMsg)
                events.push_back({m.message, static_cast<ws::SOCKET>(m.wParam), static_cast<int>(m.lParam & 0xFFFF),
                                  static_cast<int>((m.lParam >> 16) & 0xFFFF), ws::IsStaleEvent(m)});
            return 0;
        });
    }
    void TearDown() override {
        ws::WSACleanup();
        plat::DispatchPosted();
        plat::DestroyWindow(hwnd);
    }

    // Polls and dispatches until `pred` holds (real time limit, no sleeping).
    template <class P>
    bool pumpUntil(P pred, int limitMs = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            plat::DispatchPosted();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            ws::PollEvents(20);
        }
    }
    // Lets whatever is due be posted and dispatched.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            ws::PollEvents(10);
            plat::DispatchPosted();
        }
    }
    int count(ws::SOCKET s, int event) const {
        int n = 0;
        for (auto& e : events)
            if (e.s == s && e.event == event && !e.stale) ++n;
        return n;
    }
    const Event* first(ws::SOCKET s, int event) const {
        for (auto& e : events)
            if (e.s == s && e.event == event) return &e;
        return nullptr;
    }

    ws::SockAddrIn loopback(std::uint16_t port) {
        ws::SockAddrIn a;
        a.port = ws::Htons(port);
        a.address = ws::inet_addr("127.0.0.1");
        return a;
    }
    // A listener on a free loopback port, selected like the engine does.
    ws::SOCKET makeListener(std::uint16_t* port) {
        ws::SOCKET l = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
        EXPECT_GT(l, 2);
        EXPECT_EQ(ws::bind(l, loopback(0)), 0);
        EXPECT_EQ(ws::listen(l, 5), 0);
        ws::SockAddrIn a;
        EXPECT_EQ(ws::getsockname(l, &a), 0);
        *port = ws::Ntohs(a.port);
        EXPECT_EQ(ws::WSAAsyncSelect(l, hwnd, kServerMsg, 59), 0);
        return l;
    }
    // A connected pair: the accepted end (selected through the listener) and
    // a blocking client that is not selected.
    void makePair(ws::SOCKET* server, ws::SOCKET* client) {
        std::uint16_t port;
        listener = makeListener(&port);
        *client = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
        ASSERT_EQ(ws::connect(*client, loopback(port)), 0);
        ASSERT_TRUE(pumpUntil([&] { return count(listener, ws::FD_ACCEPT) == 1; }));
        *server = ws::accept(listener, nullptr);
        ASSERT_GT(*server, 2);
        ASSERT_TRUE(pumpUntil([&] { return count(*server, ws::FD_WRITE) == 1; }));
    }

    plat::HWND hwnd = 0;
    ws::SOCKET listener = ws::INVALID_SOCKET;
    std::vector<Event> events;
};

// The Winsock numbers themselves (the service traces each with its text).
TEST(WinsockErrors, ErrnoValuesMapToWinsockNumbers) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {{0, 0},
                 {EINTR, 10004},           {EACCES, 10013},         {EPERM, 10013},          {EFAULT, 10014},
                 {EINVAL, 10022},          {EMFILE, 10024},         {ENFILE, 10024},         {EAGAIN, 10035},
                 {EINPROGRESS, 10035},     {EALREADY, 10037},       {ENOTSOCK, 10038},       {EBADF, 10038},
                 {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},       {EPROTOTYPE, 10041},     {ENOPROTOOPT, 10042},
                 {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},
                 {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},     {EADDRNOTAVAIL, 10049},  {ENETDOWN, 10050},
                 {ENETUNREACH, 10051},     {ENETRESET, 10052},      {ECONNABORTED, 10053},   {ECONNRESET, 10054},
                 {ENOBUFS, 10055},         {ENOMEM, 10055},         {EISCONN, 10056},        {ENOTCONN, 10057},
                 {ESHUTDOWN, 10058},       {EPIPE, 10058},          {ETOOMANYREFS, 10059},   {ETIMEDOUT, 10060},
                 {ECONNREFUSED, 10061},    {ELOOP, 10062},          {ENAMETOOLONG, 10063},   {EHOSTDOWN, 10064},
                 {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},      {EUSERS, 10068},         {EDQUOT, 10069},
                 {ESTALE, 10070},          {EREMOTE, 10071},        {EIO, 10107},            {ENOENT, 10107}};
    for (auto& c : cases) EXPECT_EQ(ws::ErrorFromErrno(c.err), c.wsa) << c.err;
}

TEST(WinsockErrors, CallsBeforeStartupAndOldVersionsFail) {
    ws::SetManualPolling(true);
    EXPECT_EQ(ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), 10093);  // WSANOTINITIALISED
    EXPECT_EQ(ws::WSAStartup(0x0001, nullptr), 10092);  // 1.0: WSAVERNOTSUPPORTED
    ws::WSAData d;
    EXPECT_EQ(ws::WSAStartup(0x0101, &d), 0);
    EXPECT_EQ(d.version, 0x0101);
    EXPECT_EQ(ws::WSACleanup(), 0);
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
}

TEST(WinsockAddress, DottedFormsParseAsOnWindows) {
    struct Case {
        const char* text;
        std::uint32_t hostOrder;
    } cases[] = {{"127.0.0.1", 0x7F000001u}, {"127.0.01", 0x7F000001u}, {"127.1", 0x7F000001u},
                 {"10.0.0.255", 0x0A0000FFu}, {"", 0xFFFFFFFFu},       {"abc", 0xFFFFFFFFu},
                 {"1.2.3.256", 0xFFFFFFFFu}};
    for (auto& c : cases) EXPECT_EQ(ws::Ntohl(ws::inet_addr(c.text)), c.hostOrder) << c.text;
    EXPECT_EQ(ws::inet_ntoa(ws::inet_addr("127.0.01")), "127.0.0.1");
}

TEST_F(WinsockTest, AcceptedSocketTakesTheListenersMessageAndIsWritable) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    const Event* w = first(server, ws::FD_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->msg, kServerMsg);
    EXPECT_EQ(w->error, 0);
    // A second pending connection is reported only after accept re-enabled it.
    ws::SOCKET c2 = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    ws::SockAddrIn a;
    ASSERT_EQ(ws::getsockname(listener, &a), 0);
    ASSERT_EQ(ws::connect(c2, a), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(listener, ws::FD_ACCEPT) == 2; }));
    // accept with nothing waiting says "would block"
    ASSERT_GT(ws::accept(listener, nullptr), 2);
    EXPECT_EQ(ws::accept(listener, nullptr), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, ReadIsPostedAgainOnlyAfterRecv) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::send(client, "hello", 5, 0), 5);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 1; }));
    ASSERT_EQ(ws::send(client, "more", 4, 0), 4);
    settle();
    EXPECT_EQ(count(server, ws::FD_READ), 1);  // not re-enabled yet
    char buf[16];
    ASSERT_EQ(ws::recv(server, buf, 3, 0), 3);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 2; }));
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "lomore");
    settle();
    EXPECT_EQ(count(server, ws::FD_READ), 2);
    // nothing left: recv reports would block
    EXPECT_EQ(ws::recv(server, buf, sizeof buf, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
}

// What the library knows of a socket's readiness without looking at it: a
// posted readiness until the call that uses it, a recv that took less than
// it asked for (or would block), a send that would block.
TEST_F(WinsockTest, KnownReadinessFollowsWhatWasPostedAndTheSocketsOwnCalls) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    constexpr int kRead = ws::kKnownReadable | ws::kKnownDrained;
    EXPECT_EQ(ws::KnownReadiness(server), ws::kKnownWritable);  // its write-ready was posted, nothing read yet
    ASSERT_EQ(ws::send(client, "hello", 5, 0), 5);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 1; }));
    EXPECT_EQ(ws::KnownReadiness(server) & kRead, ws::kKnownReadable);
    char buf[16];
    ASSERT_EQ(ws::recv(server, buf, 5, 0), 5);  // all it asked for: there may be more
    EXPECT_EQ(ws::KnownReadiness(server) & kRead, 0);
    EXPECT_EQ(ws::recv(server, buf, sizeof buf, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::KnownReadiness(server) & kRead, ws::kKnownDrained);
    ASSERT_EQ(ws::send(client, "x", 1, 0), 1);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 2; }));
    EXPECT_EQ(ws::KnownReadiness(server) & kRead, ws::kKnownReadable);
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 1);
    EXPECT_EQ(ws::KnownReadiness(server) & kRead, ws::kKnownDrained);
    // Sends until one would block: no room known any more.
    std::vector<char> chunk(65536, 'z');
    while (ws::send(server, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
    }
    ASSERT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    EXPECT_EQ(ws::KnownReadiness(server) & ws::kKnownWritable, 0);
    EXPECT_EQ(ws::KnownReadiness(listener), 0);
    EXPECT_EQ(ws::KnownReadiness(12345), 0);
}

TEST_F(WinsockTest, GracefulCloseGivesReadThenOneCloseAfterTheEndWasRead) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::send(client, "x", 1, 0), 1);
    ASSERT_EQ(ws::closesocket(client), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 1; }));
    settle();
    EXPECT_EQ(count(server, ws::FD_CLOSE), 0);  // data still unread
    char buf[8];
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 1);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 2; }));  // the end of the stream
    settle();
    EXPECT_EQ(count(server, ws::FD_CLOSE), 0);  // not read yet
    EXPECT_EQ(ws::recv(server, buf, sizeof buf, 0), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_CLOSE) == 1; }));
    EXPECT_EQ(first(server, ws::FD_CLOSE)->error, 0);
    // selecting again neither repeats the end of the stream nor the close
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 35), 0);
    settle();
    EXPECT_EQ(count(server, ws::FD_CLOSE), 1);
    EXPECT_EQ(count(server, ws::FD_READ), 2);
}

TEST_F(WinsockTest, AfterShuttingItsSendingSideTheCloseComesWithoutReading) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::send(client, "unread", 6, 0), 6);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 1; }));
    ASSERT_EQ(ws::shutdown(server, ws::kSD_SEND), 0);
    ASSERT_EQ(ws::closesocket(client), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_CLOSE) == 1; }));
    EXPECT_EQ(first(server, ws::FD_CLOSE)->error, 0);
}

TEST_F(WinsockTest, ResetPeerGivesCloseWithConnectionReset) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::setsockopt(client, ws::kSOL_SOCKET, ws::kSO_LINGER, 1), 0);  // on, 0 s
    ASSERT_EQ(ws::closesocket(client), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_CLOSE) == 1; }));
    EXPECT_EQ(first(server, ws::FD_CLOSE)->error, ws::WSAECONNRESET);
    EXPECT_EQ(count(server, ws::FD_READ), 0);
}

TEST_F(WinsockTest, SecondBindOnAListenedPortIsAddressInUse) {
    std::uint16_t port;
    listener = makeListener(&port);
    ws::SOCKET s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    EXPECT_EQ(ws::bind(s, loopback(port)), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEADDRINUSE);
}

TEST_F(WinsockTest, ConnectToAClosedPortIsRefused) {
    std::uint16_t port;
    ws::SOCKET l = makeListener(&port);
    ws::closesocket(l);
    ws::SOCKET s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    EXPECT_EQ(ws::connect(s, loopback(port)), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNREFUSED);
}

TEST_F(WinsockTest, WriteIsPostedAgainAfterASendThatWouldBlock) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::setsockopt(server, ws::kSOL_SOCKET, ws::kSO_SNDBUF, 4096), 0);
    std::vector<char> chunk(65536, 'a');
    long total = 0;
    const int writes = count(server, ws::FD_WRITE);
    for (;;) {
        int n = ws::send(server, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n < 0) break;
        total += n;
    }
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    settle();
    // Room comes back only as the peer takes data; while there is none, no
    // write-ready is reported (once there is, it may be reported already).
    pollfd p{server, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
        EXPECT_EQ(count(server, ws::FD_WRITE), writes);
    }
    EXPECT_LE(count(server, ws::FD_WRITE), writes + 1);
    std::vector<char> sink(1 << 20);
    long read = 0;
    while (read < total) {
        int n = ws::recv(client, sink.data(), static_cast<int>(sink.size()), 0);
        ASSERT_GT(n, 0);
        read += n;
    }
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_WRITE) == writes + 1; }));
    settle();
    EXPECT_EQ(count(server, ws::FD_WRITE), writes + 1);  // once per send that would block
}

// Write-ready comes when the connection is made and after that only once
// room is back after a send that would block: a sender may go on from one
// write-ready until a send would block. Each row runs its steps on a fresh
// accepted connection (or a connector of its own) and counts the write-ready
// events its socket got, stale ones included.
TEST_F(WinsockTest, WriteReadyFollowsTheConnectionAndEachSendThatWouldBlock) {
    enum Step {
        Connector,  // the socket under test connects without blocking instead
        SendOk,     // three short sends that succeed
        Fill,       // sends until one would block
        BlockAgain, // one more send that would block
        Drain,      // the peer takes what was sent
        Served,     // what is due is posted and dispatched
        Close,      // the socket under test is closed
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int want;
    };
    const Row rows[] = {
        {"accepted", {}, 1},
        {"connected without blocking", {Connector}, 1},
        {"sends that succeed", {SendOk}, 1},
        {"a send that would block, then room", {Fill, Drain}, 2},
        {"two sends that would block before room", {Fill, BlockAgain, Drain}, 2},
        {"would block, room, would block, room", {Fill, Drain, Served, Fill, Drain}, 3},
        {"a send that succeeds once room is back", {Fill, Drain, Served, SendOk}, 2},
        {"closed while a send would block", {Fill, Close, Drain}, 1},
    };
    std::vector<char> chunk(65536, 'w');
    auto writes = [&](ws::SOCKET s) {
        int n = 0;
        for (auto& e : events)
            if (e.s == s && e.event == ws::FD_WRITE) ++n;
        return n;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        ws::SOCKET s, peer;
        makePair(&s, &peer);
        long sent = 0;
        int expectSoFar = 1;
        for (Step step : r.steps) {
            switch (step) {
                case Connector: {
                    std::uint16_t port;
                    makeListener(&port);
                    s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
                    ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kClientMsg, 59), 0);
                    ASSERT_EQ(ws::connect(s, loopback(port)), ws::SOCKET_ERROR);
                    ASSERT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
                    ASSERT_TRUE(pumpUntil([&] { return count(s, ws::FD_CONNECT) == 1; }));
                    EXPECT_EQ(first(s, ws::FD_CONNECT)->error, 0);
                    break;
                }
                case SendOk:
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws::send(s, "abc", 3, 0), 3);
                    break;
                case Fill:
                    ASSERT_EQ(ws::setsockopt(s, ws::kSOL_SOCKET, ws::kSO_SNDBUF, 4096), 0);
                    for (int n; (n = ws::send(s, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0;) sent += n;
                    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
                    ++expectSoFar;
                    break;
                case BlockAgain:
                    EXPECT_EQ(ws::send(s, chunk.data(), static_cast<int>(chunk.size()), 0), ws::SOCKET_ERROR);
                    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
                    break;
                case Drain: {
                    std::vector<char> sink(1 << 20);
                    while (sent > 0) {
                        int n = ws::recv(peer, sink.data(), static_cast<int>(sink.size()), 0);
                        if (n <= 0) break;  // the stream ended
                        sent -= n;
                    }
                    sent = 0;
                    break;
                }
                case Served:
                    ASSERT_TRUE(pumpUntil([&] { return writes(s) >= expectSoFar; }));
                    settle();
                    EXPECT_EQ(writes(s), expectSoFar);
                    break;
                case Close:
                    ASSERT_EQ(ws::closesocket(s), 0);
                    break;
            }
        }
        pumpUntil([&] { return writes(s) >= r.want; });
        settle();
        EXPECT_EQ(writes(s), r.want);
    }
}

TEST_F(WinsockTest, EventsOfAClosedSocketAreStaleEvenWhenItsHandleIsReused) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::send(client, "x", 1, 0), 1);
    // let the read be posted but not dispatched
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100; ++i)
            if (ws::PollEvents(20) > 0) return true;
        return false;
    }());
    ws::closesocket(server);
    ws::SOCKET again = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    EXPECT_EQ(again, server);  // the handle value comes back
    plat::DispatchPosted();
    const Event* r = first(server, ws::FD_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->stale);
    EXPECT_FALSE(ws::IsStaleEvent(plat::Msg{hwnd, kServerMsg, static_cast<plat::WPARAM>(again), 1, {}}));
}

TEST_F(WinsockTest, SelectionOffPostsNothingAndSelectingAgainReportsPendingData) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, 0, 0), 0);
    ASSERT_EQ(ws::send(client, "abc", 3, 0), 3);
    settle();
    EXPECT_EQ(count(server, ws::FD_READ), 0);
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 35), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(server, ws::FD_READ) == 1 && count(server, ws::FD_WRITE) == 2; }));
}

TEST_F(WinsockTest, OptionsUseTheWinsockNumbers) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    std::int32_t v = -1;
    ASSERT_EQ(ws::setsockopt(server, ws::kIPPROTO_TCP, ws::kTCP_NODELAY, 1), 0);
    ASSERT_EQ(ws::getsockopt(server, ws::kIPPROTO_TCP, ws::kTCP_NODELAY, &v), 0);
    EXPECT_NE(v, 0);
    ASSERT_EQ(ws::getsockopt(server, ws::kSOL_SOCKET, ws::kSO_ERROR, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ws::getsockopt(server, ws::kSOL_SOCKET, 0x7777, &v), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);
    EXPECT_EQ(ws::getsockopt(12345, ws::kSOL_SOCKET, ws::kSO_ERROR, &v), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}

// WSAPoll in the Winsock flags: what is ready of what was asked, 0 at once
// when nothing is and the limit is 0.
TEST_F(WinsockTest, PollReportsReadinessInTheWinsockFlags) {
    ws::SOCKET server, client;
    makePair(&server, &client);
    auto poll1 = [](ws::SOCKET s, short events, short* revents) {
        ws::WSAPOLLFD p{s, events, 0};
        int n = ws::WSAPoll(&p, 1, 0);
        *revents = p.revents;
        return n;
    };
    short rev = -1;
    EXPECT_EQ(poll1(server, ws::POLLRDNORM_, &rev), 0);
    EXPECT_EQ(rev, 0);
    EXPECT_EQ(poll1(server, ws::POLLWRNORM_, &rev), 1);
    EXPECT_EQ(rev, ws::POLLWRNORM_);
    ASSERT_EQ(ws::send(client, "abc", 3, 0), 3);
    ws::WSAPOLLFD both[2] = {{server, ws::POLLRDNORM_, 0}, {client, ws::POLLRDNORM_, 0}};
    EXPECT_EQ(ws::WSAPoll(both, 2, 1000), 1);
    EXPECT_EQ(both[0].revents, ws::POLLRDNORM_);
    EXPECT_EQ(both[1].revents, 0);
    char buf[8];
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 3);
    EXPECT_EQ(poll1(server, ws::POLLRDNORM_, &rev), 0);
    // The peer's end reads as readable (recv gives 0), a reset as an error.
    ASSERT_EQ(ws::shutdown(client, ws::kSD_SEND), 0);
    EXPECT_EQ(ws::WSAPoll(both, 1, 1000), 1);
    EXPECT_EQ(both[0].revents & ws::POLLRDNORM_, ws::POLLRDNORM_);
    ASSERT_EQ(ws::setsockopt(client, ws::kSOL_SOCKET, ws::kSO_LINGER, 1), 0);  // on, 0 s: close resets
    ASSERT_EQ(ws::closesocket(client), 0);
    ws::WSAPOLLFD w{server, ws::POLLWRNORM_, 0};
    EXPECT_EQ(ws::WSAPoll(&w, 1, 1000), 1);
    EXPECT_NE(w.revents & (ws::POLLERR_ | ws::POLLHUP_), 0) << w.revents;
    ws::WSAPOLLFD gone{12345, ws::POLLRDNORM_, 0};
    EXPECT_EQ(ws::WSAPoll(&gone, 1, 0), 1);
    EXPECT_EQ(gone.revents, ws::POLLNVAL_);
}

// The programs' UI loop polls for itself: the calls that re-enable events
// post what is due at once, and the readiness descriptor wakes the loop for
// what comes later.
TEST_F(WinsockTest, InLoopPollingTheCallsPostWhatIsDueAndTheDescriptorWakesTheLoop) {
    ws::SetLoopPolling();
    ws::SOCKET server, client;
    makePair(&server, &client);
    auto readable = [](int timeoutMs) {
        pollfd p{ws::ReadinessFd(), POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    };
    plat::DispatchPosted();
    EXPECT_FALSE(readable(0));  // nothing due
    ASSERT_EQ(ws::send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(readable(3000));
    EXPECT_EQ(ws::PollEvents(0), 1);
    plat::DispatchPosted();
    EXPECT_EQ(count(server, ws::FD_READ), 1);
    // still readable, but with nothing more due until a recv
    EXPECT_EQ(ws::PollEvents(0), 0);
    EXPECT_FALSE(readable(0));
    // a recv that leaves data posts the next read itself
    char buf[8];
    ASSERT_EQ(ws::recv(server, buf, 1, 0), 1);
    EXPECT_TRUE(plat::HasPosted());
    plat::DispatchPosted();
    EXPECT_EQ(count(server, ws::FD_READ), 2);
    // selecting again posts the pending read and the write-ready in the call
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 0), 0);
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 35), 0);
    plat::DispatchPosted();
    EXPECT_EQ(count(server, ws::FD_READ), 3);
    EXPECT_EQ(count(server, ws::FD_WRITE), 2);
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 2);
    plat::DispatchPosted();
    EXPECT_FALSE(readable(0));
    EXPECT_EQ(count(server, ws::FD_READ), 3);
}

// Selecting a socket whose peer has gone, after its end was read, posts its
// write-ready before its close, even when the socket set already holds the
// socket's readiness from before.
TEST_F(WinsockTest, SelectingAfterTheEndWasReadPostsWriteReadyBeforeTheClose) {
    ws::SetLoopPolling();
    ws::SOCKET server, client;
    makePair(&server, &client);
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 0), 0);
    ASSERT_EQ(ws::closesocket(client), 0);
    pollfd p{server, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[8];
    ASSERT_EQ(ws::recv(server, buf, sizeof buf, 0), 0);
    events.clear();
    ASSERT_EQ(ws::WSAAsyncSelect(server, hwnd, kServerMsg, 35), 0);
    plat::DispatchPosted();
    std::vector<int> seen;
    for (const Event& e : events)
        if (e.s == server) seen.push_back(e.event);
    EXPECT_EQ(seen, (std::vector<int>{ws::FD_WRITE, ws::FD_CLOSE}));
}

// The engine switches a connection's selection off for each read and write
// and on again after it; each selection posts what is due. Rows: what
// happened on the connection before it is selected again, and what the
// selection and the readiness that comes after it must post.
TEST_F(WinsockTest, SelectingAgainPostsWhatIsDueAfterEachKindOfReadAndWrite) {
    ws::SetLoopPolling();
    enum Before {
        Nothing,          // an established connection, nothing pending
        RecvTookAll,      // a recv took less than it asked for; more data comes later
        RecvLeftSome,     // a recv filled its buffer and data is left
        SendWouldBlock,   // sends until one would block
    };
    struct Row {
        const char* name;
        Before before;
        bool writeInTheCall;  // write-ready posted by the selection itself
        bool readInTheCall;   // read posted by the selection itself
        int readsAfter;       // reads posted once the readiness descriptor was served
        int writesAfter;      // write-ready posted once the peer took what was sent
    };
    const Row rows[] = {
        {"nothing pending", Nothing, true, false, 0, 0},
        {"a recv that took all, then more data", RecvTookAll, true, false, 1, 0},
        {"a recv that left data", RecvLeftSome, true, true, 0, 0},
        {"a send that would block", SendWouldBlock, false, false, 0, 1},
    };
    std::vector<char> chunk(1 << 20, 's');
    auto readable = [](int timeoutMs) {
        pollfd p{ws::ReadinessFd(), POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    };
    auto serve = [&] {
        while (readable(0) && ws::PollEvents(0) > 0) plat::DispatchPosted();
        plat::DispatchPosted();
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        ws::SOCKET s, peer;
        makePair(&s, &peer);
        serve();
        char buf[16];
        long sent = 0;
        ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kServerMsg, 0), 0);
        // a request read whole first, as a client's line usually is
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        pollfd in{s, POLLIN, 0};
        ASSERT_EQ(::poll(&in, 1, 3000), 1);
        ASSERT_EQ(ws::recv(s, buf, sizeof buf, 0), 1);
        switch (r.before) {
            case Nothing: break;
            case RecvTookAll:
            case RecvLeftSome: {
                ASSERT_EQ(::send(peer, "abcdef", 6, 0), 6);
                pollfd p{s, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 3000), 1);
                ASSERT_EQ(ws::recv(s, buf, r.before == RecvTookAll ? 16 : 3, 0), r.before == RecvTookAll ? 6 : 3);
                if (r.before == RecvTookAll) {
                    ASSERT_EQ(::send(peer, "gh", 2, 0), 2);
                }
                break;
            }
            case SendWouldBlock: {
                ASSERT_EQ(ws::setsockopt(s, ws::kSOL_SOCKET, ws::kSO_SNDBUF, 4096), 0);
                int n = ws::send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
                ASSERT_GT(n, 0);
                ASSERT_LT(n, static_cast<int>(chunk.size()));
                sent += n;
                while ((n = ws::send(s, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0) sent += n;
                ASSERT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
                break;
            }
        }
        events.clear();
        ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kServerMsg, 35), 0);
        plat::DispatchPosted();
        pollfd room{s, POLLOUT, 0};
        bool roomNow = ::poll(&room, 1, 0) == 1;
        if (!roomNow || r.writeInTheCall) {
            EXPECT_EQ(count(s, ws::FD_WRITE), r.writeInTheCall ? 1 : 0);
        }
        EXPECT_EQ(count(s, ws::FD_READ), r.readInTheCall ? 1 : 0);
        if (r.readsAfter > 0) {
            // the data that came after the recv is found by the set
            ASSERT_TRUE(readable(3000));
            serve();
            EXPECT_EQ(count(s, ws::FD_READ), r.readsAfter);
            ASSERT_EQ(ws::recv(s, buf, sizeof buf, 0), 2);
            EXPECT_EQ(std::string(buf, 2), "gh");
        }
        if (r.writesAfter > 0) {
            std::vector<char> sink(1 << 20);
            for (long got = 0; got < sent;) {
                int n = static_cast<int>(::recv(peer, sink.data(), sink.size(), 0));
                ASSERT_GT(n, 0);
                got += n;
            }
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (count(s, ws::FD_WRITE) < r.writesAfter && std::chrono::steady_clock::now() < end)
                if (readable(20)) serve();
            EXPECT_EQ(count(s, ws::FD_WRITE), r.writesAfter);
        }
        serve();
        EXPECT_EQ(count(s, ws::FD_READ), r.readInTheCall ? 1 : r.readsAfter);
        ASSERT_EQ(ws::closesocket(s), 0);
        ASSERT_EQ(ws::closesocket(peer), 0);
        ASSERT_EQ(ws::closesocket(listener), 0);
        listener = ws::INVALID_SOCKET;
    }
}

TEST_F(WinsockTest, AConnectionIsAcceptedBeforeItsConnectorIsWriteReady) {
    ws::SetLoopPolling();
    std::uint16_t port;
    listener = makeListener(&port);
    ws::SOCKET c = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    ASSERT_EQ(ws::connect(c, loopback(port)), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);  // the connection waits in the listener's queue
    ASSERT_EQ(ws::WSAAsyncSelect(c, hwnd, kClientMsg, 59), 0);
    plat::DispatchPosted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].s, listener);
    EXPECT_EQ(events[0].event, ws::FD_ACCEPT);
    EXPECT_EQ(events[1].s, c);
    EXPECT_EQ(events[1].event, ws::FD_WRITE);
    EXPECT_EQ(events[1].msg, kClientMsg);
}

// Out of descriptors, accept fails with "too many open files". The
// listener then waits for a free descriptor instead of reporting the
// waiting connection again at once (a receiver that accepts at every
// FD_ACCEPT would spin), and goes on by itself once one is free: by its
// retry timer for a descriptor freed outside the library, at once when a
// socket of the library is closed.
TEST_F(WinsockTest, AcceptOutOfDescriptorsWaitsForAFreeOneWithoutSpinning) {
    std::uint16_t port;
    listener = makeListener(&port);
    ws::SOCKET spare = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    ASSERT_GT(spare, 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int clients[2] = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(clients[0], 0);
    ASSERT_GE(clients[1], 0);
    int failed = 0;
    ws::SOCKET got = ws::INVALID_SOCKET;
    std::size_t seen = 0;
    // What the engine does: accept at every FD_ACCEPT.
    auto acceptPosted = [&] {
        for (; seen < events.size(); ++seen) {
            if (events[seen].s != listener || events[seen].event != ws::FD_ACCEPT) continue;
            ws::SOCKET s = ws::accept(listener, nullptr);
            if (s != ws::INVALID_SOCKET) {
                got = s;
            } else {
                EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMFILE);
                ++failed;
            }
        }
        return got != ws::INVALID_SOCKET;
    };
    {
        DescriptorsUsedUp used;
        ASSERT_TRUE(used.Full());
        ASSERT_EQ(::connect(clients[0], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_TRUE(pumpUntil([&] { return acceptPosted() || failed > 0; }));
        ASSERT_EQ(failed, 1);
        for (int round = 0; round < 20; ++round) {
            ws::PollEvents(5);
            plat::DispatchPosted();
            acceptPosted();
            // Selected again, as the engine does after a batch of accepts:
            // still paused.
            ASSERT_EQ(ws::WSAAsyncSelect(listener, hwnd, kServerMsg, 59), 0);
        }
        // At most the timer's one retry, not one accept per poll or selection.
        EXPECT_LE(failed, 2);
        EXPECT_EQ(got, ws::INVALID_SOCKET);

        used.FreeOne();
        ASSERT_TRUE(pumpUntil(acceptPosted)) << failed << " failed accepts";
        ws::closesocket(got);
        got = ws::INVALID_SOCKET;
        ASSERT_TRUE(used.TakeAll());  // the freed descriptor is taken again, and one more connection waits
        int before = failed;
        ASSERT_EQ(::connect(clients[1], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_TRUE(pumpUntil([&] { return acceptPosted() || failed > before; }));
        ASSERT_EQ(got, ws::INVALID_SOCKET);
        ASSERT_EQ(ws::closesocket(spare), 0);
        ws::PollEvents(0);
        plat::DispatchPosted();
        EXPECT_TRUE(acceptPosted()) << "closing a socket resumes accepting at once";
    }
    for (int c : clients) ::close(c);
}

}  // namespace
