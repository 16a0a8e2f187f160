// The client port serves only the user the service runs as. A run as an
// ordinary user cannot make a client of another user, so this program's
// geteuid() answers for another user while a case asks it to: to the socket
// engine, the test's own connections are then another user's. The
// connections and the owner lookup in the kernel's socket table stay real.
#include <sys/syscall.h>
#include <unistd.h>

#include <QRegularExpression>
#include <atomic>
#include <cerrno>

#include "tests/client_server/listening_sox.h"
#include "tests/support/log_lines.h"

using namespace soxtest;

namespace {
std::atomic<long> g_euid{-1};  // the user geteuid() gives; the real one when negative
uid_t RealEuid() { return static_cast<uid_t>(::syscall(SYS_geteuid)); }
}  // namespace

extern "C" uid_t geteuid() noexcept {
    const long pretend = g_euid.load();
    return pretend >= 0 ? static_cast<uid_t>(pretend) : RealEuid();
}

namespace {

class OwnerRefusal : public ListeningSox {
protected:
    void Wire() override { sox->Engine().AddListener(&rec); }
    void TearDown() override {
        g_euid = -1;
        sox->Engine().RemoveListener(&rec);
        ListeningSox::TearDown();
    }
    QStringList Refusals() const {
        QStringList out;
        for (const QString& l : LogLineTexts())
            if (l.startsWith("Sox: connection from ")) out << l;
        return out;
    }

    // Whether the peer sees its connection end (an end of stream or a reset)
    // within the limit, with nothing before it.
    static bool Ended(Peer& p, int limitMs) {
        bool ended = false;
        PumpUntil(
            [&] {
                pollfd w{p.fd(), POLLIN, 0};
                if (::poll(&w, 1, 0) <= 0) return false;
                char b;
                const ssize_t n = ::recv(p.fd(), &b, 1, MSG_DONTWAIT);
                ended = n == 0 || (n < 0 && errno == ECONNRESET);
                return true;
            },
            limitMs);
        return ended;
    }

    Recorder rec;
};

// A connection of another user is closed before anything it sent is read:
// the client sees the end of the stream, the engine reports nothing for it,
// and one trace line names its owner and the service's user. The service's
// own user is served on the same listener.
TEST_F(OwnerRefusal, AnotherUsersConnectionIsClosedUnreadWithOneTraceLine) {
    const uid_t self = RealEuid();
    const uid_t other = self == 65534 ? 65533 : 65534;
    struct Case {
        const char* name;
        long serviceUser;
        bool served;
    };
    const Case cases[] = {{"the service's own user", -1, true},
                          {"another user", static_cast<long>(other), false},
                          {"the own user again", -1, true}};
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_euid = c.serviceUser;
        const int from = static_cast<int>(rec.events.size());
        Peer p;
        ASSERT_TRUE(p.Connect(port));
        ASSERT_TRUE(p.Send(Frame("{\"t\":3}\r\n")));
        if (c.served) {
            ASSERT_TRUE(PumpUntil([&] { return !rec.data.empty(); }, 10000)) << rec.Since(from).join("\n").toStdString();
            EXPECT_EQ(rec.data.back().second, QByteArray("{\"t\":3}\r\n"));
            rec.data.clear();
        } else {
            EXPECT_TRUE(Ended(p, 10000));
            ++refused;
            ASSERT_TRUE(PumpUntil([&] { return Refusals().size() == refused; }, 10000));
            ServeDue();
            // No connection and no data for it (the close of the
            // connection before it may still be reported).
            static const QRegularExpression itsOwn("^(Connect|Connection|Data|RecvProgress) ");
            EXPECT_TRUE(rec.Since(from).filter(itsOwn).isEmpty()) << rec.Since(from).join("\n").toStdString();
            const QString line = Refusals().last();
            EXPECT_TRUE(line.endsWith(QStringLiteral(" of uid %1 closed: only the service's own user (uid %2) may connect")
                                          .arg(self)
                                          .arg(other)))
                << line.toStdString();
            EXPECT_TRUE(line.startsWith("Sox: connection from 127.0.0.1:")) << line.toStdString();
        }
        p.Close();
    }
    EXPECT_EQ(Refusals().size(), 1);
}

}  // namespace
