// The Winsock layer's watcher thread posting into Qt's loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <vector>

#include "platform/core/qt_loop.h"
#include "platform/winsock/winsock.h"

namespace ws = plat::ws;

namespace {

// Takes one loopback connection through connect, accept, read and close without calling PollEvents
// itself, so the events have to reach the window while WaitMs waits. The window's handler records
// the live ones in a shared list, which the later steps check before going on.
TEST(WinsockQt, WatcherThreadPostsAcceptReadAndCloseIntoTheQtLoop) {
    int argc = 1;
    char name[] = "winsock_qt_test";
    // Qt keeps references to argc and argv, so both must outlive app.
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    plat::QtLoop loop;
    ws::SetManualPolling(false);
    ASSERT_EQ(ws::WSAStartup(0x0101, nullptr), 0);

    std::vector<std::pair<ws::SOCKET, int>> seen;
    plat::HWND hwnd = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        // The low 16 bits of lParam hold the event; the error in the high bits is dropped.
        if (m.message == 4026 && !ws::IsStaleEvent(m))
            seen.push_back({static_cast<ws::SOCKET>(m.wParam), static_cast<int>(m.lParam & 0xFFFF)});
        return 0;
    });
    auto has = [&](ws::SOCKET s, int ev) {
        for (auto& p : seen)
            if (p.first == s && p.second == ev) return true;
        return false;
    };

    ws::SOCKET l = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    ws::SockAddrIn a;
    a.address = ws::inet_addr("127.0.0.1");
    ASSERT_EQ(ws::bind(l, a), 0);
    ASSERT_EQ(ws::listen(l, 5), 0);
    // Overwrites a with the bound address, port included, for the connect below.
    ASSERT_EQ(ws::getsockname(l, &a), 0);
    ASSERT_EQ(ws::WSAAsyncSelect(l, hwnd, 4026, 59), 0);

    ws::SOCKET c = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    ASSERT_EQ(ws::connect(c, a), 0);
    plat::WaitMs(3000, [&] { return has(l, ws::FD_ACCEPT); });
    ASSERT_TRUE(has(l, ws::FD_ACCEPT));
    // s is never selected here: it inherits the listener's window and message, so its events also
    // arrive as 4026.
    ws::SOCKET s = ws::accept(l, nullptr);
    ASSERT_GT(s, 2);
    ASSERT_EQ(ws::send(c, "ping", 4, 0), 4);
    plat::WaitMs(3000, [&] { return has(s, ws::FD_WRITE) && has(s, ws::FD_READ); });
    ASSERT_TRUE(has(s, ws::FD_READ));
    char buf[8];
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 4);
    ws::closesocket(c);
    // the end of the stream is readable first; the close follows its read
    plat::WaitMs(3000, [&] { return ws::recv(s, buf, sizeof buf, 0) == 0; });
    plat::WaitMs(3000, [&] { return has(s, ws::FD_CLOSE); });
    EXPECT_TRUE(has(s, ws::FD_CLOSE));

    ws::WSACleanup();
    plat::DestroyWindow(hwnd);
}

}  // namespace
