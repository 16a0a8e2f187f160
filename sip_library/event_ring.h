// The event ring: 1000 records, the ring index and the window handle, under
// one lock. Posting fills the record at the index and posts a copy of it.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/core/winmsg.h"
#include "sip_library/pjsip_vr.h"

namespace pjsip_vr {

class EventRing {
public:
    void SetWindow(plat::HWND hwnd);
    plat::HWND Window();
    // Fills the record at the ring index and posts it; -1 (nothing posted,
    // the index unchanged) while no window handle is held. Returns the slot.
    int Post(std::int32_t accId, std::int32_t type, std::int32_t callId, std::int32_t code,
             const char* text = nullptr, std::size_t len = std::size_t(-1));
    int Index();
    // The record in a slot, as last filled (copied under the lock).
    SipEventRecord Slot(int index);

private:
    std::mutex mu_;
    plat::HWND hwnd_ = 0;
    int index_ = 0;
    SipEventRecord ring_[kRingSlots] = {};
};

// The library's one ring (static storage, lives as long as the library).
EventRing& Ring();

// Fills a record: text cut to 1023 bytes and zero-terminated.
void FillRecord(SipEventRecord& r, std::int32_t accId, std::int32_t type, std::int32_t callId,
                std::int32_t code, const char* text, std::size_t len);

}  // namespace pjsip_vr
