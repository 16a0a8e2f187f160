// The voice-box SDK: the twelve calls of libqnviccub.so and the event record
// the library posts to the window registered with QNV_Event.
//
// Every call takes the channel index first (QNV_OpenDevice and
// QNV_CloseDevice take a device type instead). Texts are ANSI (CP936) bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
std::int32_t QNV_OpenDevice(std::int32_t deviceType, std::int32_t value, const char* text);
std::int32_t QNV_CloseDevice(std::int32_t deviceType, std::int32_t value);
std::int32_t QNV_DevInfo(std::int32_t channel, std::int32_t info);
std::int32_t QNV_Event(std::int32_t channel, std::int32_t type, std::intptr_t handle, const char* a,
                       const char* b, std::int32_t size);
std::int32_t QNV_General(std::int32_t channel, std::int32_t op, std::int32_t value, const char* text);
std::int32_t QNV_SetDevCtrl(std::int32_t channel, std::int32_t ctrl, std::int32_t value);
std::int32_t QNV_GetDevCtrl(std::int32_t channel, std::int32_t ctrl);
std::int32_t QNV_SetParam(std::int32_t channel, std::int32_t param, std::int32_t value);
std::int32_t QNV_GetParam(std::int32_t channel, std::int32_t param);
std::int32_t QNV_PlayFile(std::int32_t channel, std::int32_t op, std::int32_t handle, std::int32_t value,
                          const char* text);
// For op 8 `text` is a writable buffer of `b` bytes that receives the final name.
std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b, char* text);
// Recording into memory: op 1 starts (returns a handle), op 2 copies up to
// `b` bytes of PCM recorded since the last read into `buffer` (returns the
// count), op 9 releases the handle `a`.
std::int32_t QNV_RecordBuf(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b, void* buffer);
}

namespace qnv {

// Function types of the calls, for binding by name.
using OpenDeviceFn = decltype(&QNV_OpenDevice);
using CloseDeviceFn = decltype(&QNV_CloseDevice);
using DevInfoFn = decltype(&QNV_DevInfo);
using EventFn = decltype(&QNV_Event);
using GeneralFn = decltype(&QNV_General);
using SetDevCtrlFn = decltype(&QNV_SetDevCtrl);
using GetDevCtrlFn = decltype(&QNV_GetDevCtrl);
using SetParamFn = decltype(&QNV_SetParam);
using GetParamFn = decltype(&QNV_GetParam);
using PlayFileFn = decltype(&QNV_PlayFile);
using RecordFileFn = decltype(&QNV_RecordFile);
using RecordBufFn = decltype(&QNV_RecordBuf);

constexpr std::uint32_t kEventMessage = 0x0400 + 2000;  // WM_USER + 2000 = 3024
constexpr std::size_t kEventRecordSize = 652;
constexpr std::size_t kEventDataSize = 600;
constexpr std::int32_t kEventRegisterWindow = 30;  // QNV_Event type: post to a window

// QNV_DevInfo
constexpr std::int32_t kInfoCapabilities = 4;
constexpr std::int32_t kInfoSerial = 6;
constexpr std::int32_t kInfoChannelCount = 7;
constexpr std::int32_t kCapPolarity = 1 << 11;

// QNV_General
constexpr std::int32_t kGenDial = 1;
constexpr std::int32_t kGenSendDtmf = 2;
constexpr std::int32_t kGenStopDial = 4;
constexpr std::int32_t kGenDialDone = 80;
constexpr std::int32_t kGenProbeLine = 85;

// QNV_SetDevCtrl / QNV_GetDevCtrl
constexpr std::int32_t kCtrlHook = 2;
constexpr std::int32_t kCtrlMicToLine = 7;
constexpr std::int32_t kCtrlMicPlugged = 31;

// QNV_SetParam / QNV_GetParam
constexpr std::int32_t kParamBusyCount = 1;
constexpr std::int32_t kParamDialSpeed = 7;
constexpr std::int32_t kParamDialSilence = 8;
constexpr std::int32_t kParamDialVolume = 9;
constexpr std::int32_t kParamRingbackCount = 12;
constexpr std::int32_t kParamDialToneTimeout = 21;
constexpr std::int32_t kParamDialToneMethod = 28;
constexpr std::int32_t kParamMicLevel = 50;
constexpr std::int32_t kParamSpeakerLevel = 51;
constexpr std::int32_t kParamPlayLevel = 54;

// QNV_PlayFile
constexpr std::int32_t kPlayStart = 1;
constexpr std::int32_t kPlayVolume = 3;
constexpr std::int32_t kPlayPause = 5;
constexpr std::int32_t kPlayResume = 6;
constexpr std::int32_t kPlayStop = 22;

// QNV_RecordFile
constexpr std::int32_t kRecStart = 1;
constexpr std::int32_t kRecPause = 2;
constexpr std::int32_t kRecResume = 3;
constexpr std::int32_t kRecVolume = 6;
constexpr std::int32_t kRecStopName = 8;
constexpr std::int32_t kRecRelease = 9;
constexpr std::int32_t kRecFormatPcm8k = 5;
constexpr std::int32_t kRecModeWholeCall = 2;
constexpr std::int32_t kRecModeCall = 3;

// Line states of the probe's answer (event 70).
constexpr std::int32_t kLineNone = 1;     // no line voltage
constexpr std::int32_t kLineIdle = 2;     // line present, on-hook
constexpr std::int32_t kLineInUse = 3;    // line present, off-hook
constexpr std::int32_t kLineRinging = 4;

// Event types.
enum Event : std::int32_t {
    kEvHandsetOff = 1,
    kEvHandsetOn = 2,
    kEvRing = 3,
    kEvCallerId = 4,
    kEvRingStopped = 5,
    kEvDialEnd = 6,
    kEvPlayEnd = 7,
    kEvDtmf = 15,
    kEvFarAnswered = 16,
    kEvFarHungUp = 17,
    kEvLineCut = 18,
    kEvDialTone = 19,
    kEvRingback = 21,
    kEvMicIn = 22,
    kEvMicOut = 23,
    kEvLineState = 70,
    kEvSoftHook = 100,
    kEvDialing = 106,
    kEvUsbLost = 195,
};

// The 652-byte record, little-endian and packed: int16 reserved, int16
// channel, int32 type, int32 reserved, int32 result, int32 reserved, 600
// bytes of NUL-padded ANSI data, 32 reserved bytes.
struct EventRecord {
    std::int16_t channel = 0;
    std::int32_t type = 0;
    std::int32_t result = 0;
    std::string data;  // ANSI bytes, at most 599 of them

    std::string Encode() const {
        std::string r(kEventRecordSize, '\0');
        auto put16 = [&](std::size_t at, std::int16_t v) {
            auto u = static_cast<std::uint16_t>(v);
            r[at] = static_cast<char>(u & 0xff);
            r[at + 1] = static_cast<char>(u >> 8);
        };
        auto put32 = [&](std::size_t at, std::int32_t v) {
            auto u = static_cast<std::uint32_t>(v);
            for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
        };
        put16(2, channel);
        put32(4, type);
        put32(12, result);
        std::memcpy(&r[20], data.data(), std::min(data.size(), kEventDataSize - 1));
        return r;
    }

    // False when the bytes are not a whole record.
    static bool Decode(const void* bytes, std::size_t size, EventRecord& out) {
        if (size != kEventRecordSize) return false;
        auto p = static_cast<const unsigned char*>(bytes);
        auto get32 = [&](std::size_t at) {
            return static_cast<std::int32_t>(std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8 |
                                             std::uint32_t(p[at + 2]) << 16 | std::uint32_t(p[at + 3]) << 24);
        };
        out.channel = static_cast<std::int16_t>(std::uint16_t(p[2]) | std::uint16_t(p[3]) << 8);
        out.type = get32(4);
        out.result = get32(12);
        const char* d = reinterpret_cast<const char*>(p + 20);
        out.data.assign(d, strnlen(d, kEventDataSize));
        return true;
    }
};

}  // namespace qnv
