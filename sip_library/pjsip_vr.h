// pjsip_vr: the soft-phone library the service loads by name. Its exports
// and the event record it posts to the service's window.
//
// Every event is window message 3033, posted to the window handle given to
// PjsipInit. The message carries a copy of the 1044-byte SipEventRecord (the
// record's bytes travel with the message); wParam is the index of the record
// in the library's ring of 1000 records and lParam is always 3.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace pjsip_vr {

constexpr std::uint32_t kSipEventMessage = 3033;  // WM_USER + 2009
constexpr std::intptr_t kSipEventLParam = 3;
constexpr int kRingSlots = 1000;
constexpr int kTextBytes = 1024;
constexpr int kMaxText = kTextBytes - 1;

enum SipEventType : std::int32_t {
    SipEventInitialized = 0,
    SipEventIncomingCall = 1,
    SipEventCallState = 2,
    SipEventMediaState = 3,
    SipEventDtmf = 4,
    SipEventCallOut = 5,
    SipEventPlayEnd = 6,
    SipEventError = 7,
    SipEventLog = 8,
    SipEventRegState = 9,
};

#pragma pack(push, 1)
struct SipEventRecord {
    std::int32_t AccId;
    std::int32_t Type;
    std::int32_t CallId;
    std::int32_t Code;
    std::int32_t TextLen;
    char Text[kTextBytes];
};
#pragma pack(pop)
static_assert(sizeof(SipEventRecord) == 1044, "the event record is 1044 bytes");
static_assert(offsetof(SipEventRecord, Text) == 20, "text starts at byte 20");

// Status that PjsipInit returns when a sound card was asked for and none is
// usable. The library's other statuses never take the values 3 and 4.
constexpr std::int32_t kNoSoundDevice = 3;

// Statuses of a failure for want of descriptors: the process has used up
// its own (EMFILE), or the system its (ENFILE).
constexpr std::int32_t kOutOfDescriptors = 120000 + EMFILE;
constexpr std::int32_t kSystemOutOfDescriptors = 120000 + ENFILE;

}  // namespace pjsip_vr

extern "C" {
// Flags: only the low byte counts (0 false, anything else true).
std::int32_t PjsipInit(std::int32_t hwnd, std::int32_t localPort, std::int32_t useSoundCard,
                       std::int32_t logging, std::int32_t rate16k);
std::int32_t PjsipShutdown();
std::int32_t PjsipRegister(const char* server, const char* user, const char* password, std::int32_t* accId);
std::int32_t PjsipLogout(std::int32_t accId);
std::int32_t PjsipMakeCall(std::int32_t accId, const char* uri);
std::int32_t PjsipAnswer(std::int32_t accId, std::int32_t callId, std::int32_t code);
std::int32_t PjsipHangUp(std::int32_t accId, std::int32_t callId, std::int32_t code);
std::int32_t PjsipSendDtmf(const char* digits);
std::int32_t PjsipConnectMic(std::int32_t flag);
std::int32_t PjsipConnectSpk(std::int32_t flag);
std::int32_t PjsipSetMicLevel(std::int32_t level);
std::int32_t PjsipSetSpkLevel(std::int32_t level);
std::int32_t PjsipGetAdjustLevel(std::int32_t* mic, std::int32_t* spk);
std::int32_t PjsipGetSignalLevel(std::int32_t* mic, std::int32_t* spk);
std::int32_t PjsipSetPlayLevel(std::int32_t level);
std::int32_t PjsipSetRecordLevel(std::int32_t level);
std::int32_t PjsipStartAllRecord(const char* file);
std::int32_t PjsipStopAllRecord();
std::int32_t PjsipStartRecord(const char* file);
std::int32_t PjsipStopRecord();
std::int32_t PjsipStartPlay(const char* file);
std::int32_t PjsipStopPlay();
std::int32_t PjsipPausePlay();
std::int32_t PjsipResumePlay();
std::int32_t PjsipCacheLoadPlay(const char* file, std::int32_t* playerId);
std::int32_t PjsipCacheStartPlay(std::int32_t playerId);
std::int32_t PjsipCacheStopPlay();
}
