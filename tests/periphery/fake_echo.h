// A scripted echo service on its own millisecond clock: each address answers
// after a set delay with a set status, or never. Waiting moves the clock, so
// time-outs run without real sleeping.
#pragma once

#include <arpa/inet.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <map>
#include <vector>

#include "service/foundation/net_icmp.h"

// Send records a request and returns a ticket, Wait advances the clock until that ticket completes
// or the wait runs out, Result reads the reply and Close ends it. Waiting on one ticket also
// brings the others nearer to their due times.
class FakeEcho : public icmpecho::EchoService {
public:
    struct Behaviour {
        int delayMs = 1;            // < 0: never answers
        std::uint32_t status = 0;
    };
    std::map<std::uint32_t, Behaviour> hosts;  // by address, network order
    Behaviour other{-1, 0};                    // everything else
    std::uint32_t clock = 100000;
    bool failSend = false;
    bool failWait = false;

    struct Sent {
        std::uint32_t address;
        QByteArray payload;
        std::uint32_t timeoutMs;
        std::uint32_t at;
    };
    std::vector<Sent> sent;
    int outstanding = 0, maxOutstanding = 0;  // sent and not yet completed
    int closed = 0;

    // inet_addr gives network order, the same form Send receives, so the map lookup in Wait
    // matches.
    void Set(const char* dotted, int delayMs, std::uint32_t status = 0) {
        hosts[::inet_addr(dotted)] = Behaviour{delayMs, status};
    }

    std::uint32_t NowMs() override { return clock; }
    int Send(std::uint32_t address, const QByteArray& payload, std::uint32_t timeoutMs) override {
        if (failSend) return 0;
        sent.push_back({address, payload, timeoutMs, clock});
        tickets.push_back({address, clock, timeoutMs, false, {}});
        ++outstanding;
        maxOutstanding = std::max(maxOutstanding, outstanding);
        // Tickets count from 1, which leaves 0 to mean a failed send. Entries stay in the vector,
        // so a ticket remains valid after Close.
        return static_cast<int>(tickets.size());
    }
    int Wait(int ticket, std::uint32_t waitMs) override {
        if (failWait) return -1;
        Ticket& t = tickets.at(static_cast<size_t>(ticket - 1));
        if (t.done) return 1;
        auto it = hosts.find(t.address);
        Behaviour b = it == hosts.end() ? other : it->second;
        // A delay equal to the time-out already counts as no answer; the ticket then completes at
        // the time-out.
        std::uint32_t due = b.delayMs < 0 || static_cast<std::uint32_t>(b.delayMs) >= t.timeout
                                ? t.sentAt + t.timeout
                                : t.sentAt + static_cast<std::uint32_t>(b.delayMs);
        // Sent at 100000 with a delay of 30, a wait of 10 returns 0 at 100010, and a further wait
        // of 50 returns 1 at 100030.
        if (clock + waitMs < due) {
            clock += waitMs;
            return 0;
        }
        // A ticket already overdue completes without turning the clock back.
        if (clock < due) clock = due;
        t.done = true;
        // Lowered on completion, not in Close, so maxOutstanding measures requests in flight.
        --outstanding;
        bool answered = b.delayMs >= 0 && static_cast<std::uint32_t>(b.delayMs) < t.timeout;
        t.reply.status = answered ? b.status : icmpecho::IP_REQ_TIMED_OUT;
        t.reply.roundTripTime = due - t.sentAt;
        t.reply.address = t.address;
        return 1;
    }
    icmpecho::EchoReply Result(int ticket) override { return tickets.at(static_cast<size_t>(ticket - 1)).reply; }
    void Close(int ticket) override {
        Ticket& t = tickets.at(static_cast<size_t>(ticket - 1));
        // Closing a ticket twice counts once.
        if (!t.closed) {
            t.closed = true;
            ++closed;
        }
    }

private:
    struct Ticket {
        std::uint32_t address, sentAt, timeout;
        bool done;
        icmpecho::EchoReply reply;
        bool closed = false;
    };
    std::vector<Ticket> tickets;
};
