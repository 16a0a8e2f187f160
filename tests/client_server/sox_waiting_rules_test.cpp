// The engine's waiting list when a socket is closed by its owner while one
// of its events waits, and a new connection takes its descriptor.
#include <QRegularExpression>

#include "tests/client_server/sox_harness.h"

using namespace soxtest;

namespace {

class SoxWaitingRules : public ::testing::Test {
protected:
    void SetUp() override {
        UseLoop();
        hwnd = plat::CreateMessageWindow([](const plat::Msg&) -> plat::LRESULT { return 7; });
        sox = std::make_unique<cSox>(hwnd);
        eng().AddListener(&rec);
        port = FreePort();
        ASSERT_EQ(sox->Listen("127.0.0.1", port), 0);
    }
    void TearDown() override {
        eng().RemoveListener(&rec);
        sox.reset();
        modSox::Reset();
        CleanupWinsock();
        plat::DispatchPosted();
        plat::DestroyWindow(hwnd);
    }
    cSoxCtl& eng() { return sox->Engine(); }
    std::int32_t Connected(Peer& p) {
        int from = static_cast<int>(rec.events.size());
        EXPECT_TRUE(p.Connect(port));
        std::int32_t idx = -1;
        static const QRegularExpression re("^Connect (\\d+)$");
        PumpUntil([&] {
            for (const QString& e : rec.Since(from)) {
                auto m = re.match(e);
                if (m.hasMatch()) idx = m.captured(1).toInt();
            }
            return idx >= 0;
        });
        EXPECT_TRUE(PumpUntil([&] { return rec.Has(QString("State %1 3").arg(idx)); }, 10000));
        return idx;
    }

    plat::HWND hwnd = 0;
    std::unique_ptr<cSox> sox;
    Recorder rec;
    int port = 0;
};

// The listener is shut inside a client's pass while the accept of a new
// connection waits for that pass: the accept goes with the listener at
// once, and a listener opened again on its descriptor serves its own
// clients, none of them waiting behind the old one's event.
TEST_F(SoxWaitingRules, AShutListenersWaitingAcceptGoesWithIt) {
    Peer a, early, late;
    const std::int32_t ca = Connected(a);
    const std::int32_t listenHandle = eng().SocketHandle(0);
    const int port2 = FreePort();
    std::int32_t relisten = -1;
    std::uint64_t mootAtShut = 0;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca) return;
        if (d == "go") {
            ASSERT_TRUE(early.Connect(port));
            plat::ws::PollEvents(0);
        } else if (d == "shut") {
            const std::uint64_t before = eng().PassStats().moot;
            EXPECT_EQ(eng().Shut(0), 0);
            mootAtShut = eng().PassStats().moot - before;
            relisten = sox->Listen("127.0.0.1", port2);
        }
    };
    const std::uint64_t waited = eng().PassStats().waited;
    const int from = static_cast<int>(rec.events.size());
    ASSERT_TRUE(a.Send(Frame("go") + Frame("shut")));
    ASSERT_TRUE(PumpUntil([&] { return relisten >= 0; }, 3000));
    EXPECT_EQ(mootAtShut, 1u) << "the waiting accept stayed";
    EXPECT_EQ(eng().PassStats().waited - waited, 1u);
    ASSERT_EQ(eng().SocketHandle(relisten), listenHandle);  // the new listener took the descriptor
    ASSERT_TRUE(late.Connect(port2));
    static const QRegularExpression re("^Connect (\\d+)$");
    ASSERT_TRUE(PumpUntil([&] { return rec.Since(from).filter(re).size() >= 1; }, 3000))
        << rec.Since(from).join("\n").toStdString();
    EXPECT_EQ(eng().PassStats().waited - waited, 1u) << "the new listener's accept waited";
}

}  // namespace
