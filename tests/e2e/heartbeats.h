// A client's heartbeats, one after the other, and how long each took to be
// answered: what shows that the service's window thread keeps serving.
#pragma once

#include <gtest/gtest.h>

#include <QtGlobal>
#include <vector>

#include "tests/e2e/service_harness.h"
#include "tests/support/slow_build.h"

namespace e2e {

// A sanitizer build runs the service several times slower and keeps freed
// memory in quarantine: bounds of time stretch by kSlowBuild there, and
// bounds of resident memory are not checked.
using testbuild::kSlowBuild;
#if defined(VOSTREL_SANITIZE) || defined(VOSTREL_TSAN)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

struct Heartbeats {
    std::vector<qint64> ms;  // each answer's time
    bool unanswered = false;  // one was not answered within 3 s (kSlowBuild times that in a sanitizer build)
    // The answer time that `share` of the heartbeats did not exceed.
    qint64 Within(double share) const;
};

// Heartbeats of `c` for `forMs` (notifications that reach it meanwhile are
// passed over).
Heartbeats SendHeartbeats(Client& c, qint64 forMs);

// Answered throughout: none left for 3 s, 95 % within 100 ms. The service
// runs at idle priority, so on a busy machine a few answers come late
// whatever it does (single ones have taken over a second); a window thread
// caught by a file takes the file's time.
inline void ExpectAnswered(const Heartbeats& h) {
    EXPECT_FALSE(h.unanswered) << "a heartbeat went unanswered for 3 s";
    EXPECT_LT(h.Within(0.95), 100) << "slowest: " << h.Within(1.0) << " ms";
}

// The same, and none held up for longer than `slowestMs`: what another
// client does (a batch, a long wait of its request) delays these answers
// by about one receive pass, not by all of it.
inline void ExpectAnsweredWithin(const Heartbeats& h, qint64 slowestMs) {
    EXPECT_FALSE(h.unanswered) << "a heartbeat went unanswered for 3 s";
    EXPECT_LT(h.Within(0.95), 100 * kSlowBuild) << "slowest: " << h.Within(1.0) << " ms";
    EXPECT_LE(h.Within(1.0), slowestMs * kSlowBuild) << "p95: " << h.Within(0.95) << " ms";
}

}  // namespace e2e
