/*
 * Picks the line to trace from the owners seen so far and a running count, which is looked at only
 * when a refusal arrives.
 */
#include "service/client_server/peer_refusals.h"

QString PeerRefusals::Refused(const QString& owner, const QString& line, std::uint32_t nowMs) {
    if (!traced_.contains(owner)) {
        traced_.insert(owner);
        return line;
    }
    if (counted_++ == 0) countSince_ = nowMs;
    // Unsigned subtraction survives a tick wrap: 0xFFFFFF00 to 0x100 gives 512.
    const std::uint32_t elapsed = nowMs - countSince_;
    if (elapsed < kCountIntervalMs) return {};
    const QString text = "Sox: " + QString::number(counted_) + " more connections refused in the last " +
                         QString::number(elapsed / 1000) + " s (of owners refused before)";
    counted_ = 0;
    return text;
}
