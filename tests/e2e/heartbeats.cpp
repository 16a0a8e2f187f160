/*
 * Sends heartbeats one at a time, timing each answer, and picks percentiles from the times.
 */
#include "tests/e2e/heartbeats.h"

#include <QElapsedTimer>
#include <algorithm>

namespace e2e {

qint64 Heartbeats::Within(double share) const {
    std::vector<qint64> v = ms;
    std::sort(v.begin(), v.end());
    // The index rounds down: with 11 times, 0.95 gives 9.5 and so index 9, the second slowest; -1
    // means nothing was measured.
    return v.empty() ? -1 : v[static_cast<std::size_t>(share * double(v.size() - 1))];
}

Heartbeats SendHeartbeats(Client& c, qint64 forMs) {
    Heartbeats h;
    QElapsedTimer all;
    all.start();
    while (all.elapsed() < forMs) {
        QElapsedTimer one;
        one.start();
        c.Send(R"({"t":3})");
        for (;;) {
            // Passed-over packets spend the same allowance.
            QByteArray p = c.Next(static_cast<int>(std::max<qint64>(1, 3000 * kSlowBuild - one.elapsed())));
            if (p.isEmpty()) {
                h.unanswered = true;
                return h;
            }
            if (p == R"({"type":3})") break;
        }
        h.ms.push_back(one.elapsed());
    }
    return h;
}

}  // namespace e2e
