/*
 * Keeps recent events in a fixed ring and posts a byte copy of each to the window that was set.
 * One mutex guards window handle, index and records, so several threads may post and read. A
 * window must be set before posts take effect, and setting it to 0 silences them again.
 */
#include "sip_library/event_ring.h"

#include <cstring>

namespace pjsip_vr {

void FillRecord(SipEventRecord& r, std::int32_t accId, std::int32_t type, std::int32_t callId,
                std::int32_t code, const char* text, std::size_t len) {
    std::memset(&r, 0, sizeof r);
    r.AccId = accId;
    r.Type = type;
    r.CallId = callId;
    r.Code = code;
    if (text) {
        // size_t(-1) means no length was given, so the text must end in a zero byte.
        if (len == std::size_t(-1)) len = std::strlen(text);
        // One byte stays free, and the memset has made it the terminator.
        if (len > std::size_t(kMaxText)) len = kMaxText;
        std::memcpy(r.Text, text, len);
        r.TextLen = static_cast<std::int32_t>(len);
    }
}

void EventRing::SetWindow(plat::HWND hwnd) {
    std::lock_guard<std::mutex> lock(mu_);
    hwnd_ = hwnd;
}

plat::HWND EventRing::Window() {
    std::lock_guard<std::mutex> lock(mu_);
    return hwnd_;
}

int EventRing::Post(std::int32_t accId, std::int32_t type, std::int32_t callId, std::int32_t code,
                    const char* text, std::size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    if (hwnd_ == 0) return -1;
    int slot = index_;
    SipEventRecord& r = ring_[slot];
    FillRecord(r, accId, type, callId, code, text, len);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    plat::PostMessage(hwnd_, kSipEventMessage, static_cast<plat::WPARAM>(slot), kSipEventLParam,
                      plat::Record(bytes, bytes + sizeof r));
    // Slot 999 is followed by 0, whose old record is then overwritten.
    index_ = (index_ + 1) % kRingSlots;
    return slot;
}

int EventRing::Index() {
    std::lock_guard<std::mutex> lock(mu_);
    return index_;
}

SipEventRecord EventRing::Slot(int index) {
    std::lock_guard<std::mutex> lock(mu_);
    return ring_[index % kRingSlots];
}

EventRing& Ring() {
    static auto* ring = new EventRing;  // never destroyed, like the library's threads
    return *ring;
}

}  // namespace pjsip_vr
