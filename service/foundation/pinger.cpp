/*
 * Sends ICMP echoes to one host or to a list of hosts and reports the outcome, all on the caller's
 * thread. PingHostList keeps a table with one slot per address, sends and polls the slots batch by
 * batch, and emits one PingSuccess or PingFail per address. plat::DoEvents runs between the waits,
 * so other handlers may run in the middle of a list, and running_ keeps a second list out
 * meanwhile. cIpMac gathers the answered addresses through the PingSuccess signal.
 */
#include "service/foundation/pinger.h"

#include <algorithm>
#include <vector>

#include "platform/core/winmsg.h"
#include "service/foundation/net_icmp.h"
#include "service/foundation/net_probes.h"
#include "service/host/trace.h"

namespace {

constexpr std::uint32_t kSingleTimeoutMs = 1000;
constexpr std::uint32_t kPollMs = 5;

}  // namespace

ClassPingBase::ClassPingBase(QObject* parent) : QObject(parent) {}

// Polls in slices of 5 ms and handles events between them. A result of 0 is a valid latency, so
// callers must test for negative values to find a failure.
std::int32_t ClassPingBase::PingHostSingle(const QString& sHostIP, std::int32_t /*TimeOut*/) {
    icmpecho::EchoService& echo = icmpecho::Echo();
    std::uint32_t address = modIpMac::InetAddr(sHostIP);
    if (address == 0xFFFFFFFFu) return -1;
    int ticket = echo.Send(address, QByteArrayLiteral("TESTMESSAGE"), kSingleTimeoutMs);
    if (ticket == 0) return -1;
    std::uint32_t sent = echo.NowMs();
    std::int32_t result = -1;
    for (;;) {
        int r = echo.Wait(ticket, kPollMs);
        if (r < 0) {
            result = -2;
            break;
        }
        if (r == 1) {
            icmpecho::EchoReply reply = echo.Result(ticket);
            result = reply.status == 0 ? static_cast<std::int32_t>(reply.roundTripTime) : -1;
            break;
        }
        plat::DoEvents();
        // The unsigned difference stays right when the clock wraps: sent at 0xFFFFFFF0 and read at
        // 0x10 gives 32 ms.
        if (echo.NowMs() - sent >= kSingleTimeoutMs) break;
    }
    // Every way out of the loop leads here, so the ticket is closed once.
    echo.Close(ticket);
    return result;
}

void ClassPingBase::PingHostList(const QStringList& saIpAdresses, std::int32_t TimeOutHost, std::int32_t TimeOutAll) {
    // An event handler run by DoEvents may call this again while a list is still in progress.
    if (running_) return;
    running_ = true;
    // Answered and Refused slots have had their signal. Open and WaitFailed slots get their
    // PingFail after the loop.
    enum State { Open, Answered, Refused, WaitFailed };
    struct Slot {
        int ticket = 0;
        bool sent = false;
        State state = Open;
    };
    icmpecho::EchoService& echo = icmpecho::Echo();
    const size_t count = static_cast<size_t>(saIpAdresses.size());
    std::vector<Slot> table(count);
    // At least 1, since a batch of 0 would never move the window forward.
    const size_t batch = static_cast<size_t>(std::max<std::int32_t>(1, numParallel_));
    const std::uint32_t hostTimeout = static_cast<std::uint32_t>(std::max<std::int32_t>(0, TimeOutHost));
    const std::uint32_t allTimeout = static_cast<std::uint32_t>(std::max<std::int32_t>(0, TimeOutAll));
    // The window [first, last) holds the current batch. 1200 addresses in batches of 500 run as
    // 0-499, 500-999 and 1000-1199.
    size_t first = 0, last = std::min(batch, count);
    size_t finished = 0;
    const std::uint32_t start = echo.NowMs();
    while (finished < count) {
        size_t batchDone = 0;
        for (size_t i = first; i < last; ++i) {
            Slot& s = table[i];
            const QString& host = saIpAdresses[static_cast<qsizetype>(i)];
            if (!s.sent) {
                // Set before the send, so an address that fails is not tried again on the next
                // pass.
                s.sent = true;
                std::uint32_t address = modIpMac::InetAddr(host);
                if (address != 0xFFFFFFFFu)
                    s.ticket = echo.Send(address, QByteArrayLiteral("PINGDATAMESSAGE"), hostTimeout);
                if (s.ticket == 0) {
                    // Nothing will ever answer: finished, reported at the end.
                    s.state = WaitFailed;
                    ++finished;
                }
            }
            if (s.state == Open) {
                int r = echo.Wait(s.ticket, kPollMs);
                if (r == 1) {
                    icmpecho::EchoReply reply = echo.Result(s.ticket);
                    ++finished;
                    if (reply.status == 0) {
                        s.state = Answered;
                        emit PingSuccess(host, static_cast<std::int32_t>(reply.roundTripTime), static_cast<std::int32_t>(i));
                    } else {
                        s.state = Refused;
                        emit PingFail(host, -1, static_cast<std::int32_t>(i));
                    }
                } else if (r < 0) {
                    s.state = WaitFailed;
                    ++finished;
                }
            }
            if (s.state != Open) ++batchDone;
            plat::DoEvents();
        }
        // The list time-out is checked after a whole pass over the batch, so the first batch is
        // sent even with a time-out of 0.
        if (echo.NowMs() - start >= allTimeout || finished >= count) break;
        // The next batch starts when the whole current one is settled; one slow host holds it back
        // until its echo completes.
        if (batchDone == last - first) {
            first = last;
            last = std::min(last + batch, count);
        }
    }
    for (Slot& s : table)
        if (s.ticket) echo.Close(s.ticket);
    for (size_t i = 0; i < count; ++i) {
        // This includes addresses of batches that were not reached before the list time-out.
        // running_ is still set, so a handler of these signals cannot start a new list.
        if (table[i].state == Open || table[i].state == WaitFailed)
            emit PingFail(saIpAdresses[static_cast<qsizetype>(i)], -1, static_cast<std::int32_t>(i));
    }
    running_ = false;
}

cIpMac::cIpMac(QObject* parent) : QObject(parent), base_(new ClassPingBase(this)) {
    // Raises the batch size from the default of 500.
    base_->NumParalellActions(1000);
    connect(base_, &ClassPingBase::PingSuccess, this, &cIpMac::m_clsPingBase_PingSuccess);
}

void cIpMac::PingHostList(const QStringList& saIpAdresses, std::int32_t TimeOutHost, std::int32_t TimeOutAll) {
    // Emptied before the run, because the slot below appends to it while the list is being pinged.
    connected_ = QStringList();
    base_->PingHostList(saIpAdresses, TimeOutHost, TimeOutAll);
}

void cIpMac::m_clsPingBase_PingSuccess(const QString& sIPAdress, std::int32_t, std::int32_t) {
    modTrace::Trace({"ping connected:", sIPAdress});
    connected_.append(sIPAdress);
}
