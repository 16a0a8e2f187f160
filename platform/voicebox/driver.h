// The test driver of the simulated voice box: tests and demos act as the
// telephone line, the far end and the user at the box through it.
//
// The simulator lives inside libqnviccub.so; VoiceBoxSimDriver() (exported
// by that library) returns its driver. vbox::FindDriver() reaches the driver
// of the copy of the library that a program loaded by path.
//
// Every call runs on the UI thread (the thread of plat::Loop()). Commands
// take effect on the line at once; the box's events about them come later,
// posted as message 3024 after the box's detection delays, on the loop's
// timers.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vbox {

// When the caller's number reaches the box: DTMF before the first ring, or
// FSK in the pause after it.
enum class CallerId { BeforeFirstRing, AfterFirstRing };

// What the far end of a channel is doing.
enum class Far { Idle, Ringing, Dialing, Alerting, Connected, HungUp };

// One SDK call as the box saw it.
struct SdkCall {
    std::uint32_t tick = 0;   // plat::GetTickCount() at the call
    std::string text;         // e.g. QNV_SetDevCtrl(0,2,1)=1
};

// Detection delays of the box, in milliseconds.
namespace delay {
constexpr std::uint32_t kHandset = 30;       // handset lifted / put down -> events 1 / 2
constexpr std::uint32_t kSoftHook = 60;      // control 2 changed -> event 100
constexpr std::uint32_t kMic = 50;           // microphone plugged / pulled -> 22 / 23
constexpr std::uint32_t kDialTone = 400;     // off-hook -> event 19
constexpr std::uint32_t kDialStart = 300;    // dial tone found -> event 106, digits begin
constexpr std::uint32_t kProbe = 800;        // line probe -> event 70 (at most the probe's value)
constexpr std::uint32_t kLineCut = 100;      // line cut -> event 18
constexpr std::uint32_t kUsb = 50;           // cable pulled -> event 195
constexpr std::uint32_t kAnswerPolarity = 150;  // far answer seen by polarity -> event 16, result 1
constexpr std::uint32_t kAnswerVoice = 1000;    // far answer seen by voice -> event 16, result 2
constexpr std::uint32_t kRingPeriod = 5000;     // one ring: 1000 ms on, 4000 ms off
constexpr std::uint32_t kRingOn = 1000;
constexpr std::uint32_t kCallerIdBefore = 300;  // DTMF caller id -> event 4; first ring at 800
constexpr std::uint32_t kFirstRingAfterId = 800;
constexpr std::uint32_t kCallerIdAfter = 1800;  // FSK caller id, after the first ring's start
constexpr std::uint32_t kRingGone = 6000;       // last ring's start -> event 5
constexpr std::uint32_t kDtmfTone = 100;        // far-end DTMF: tone, then silence, -> event 15
constexpr std::uint32_t kDtmfGap = 100;
constexpr std::uint32_t kBusyCycle = 700;       // busy tone 350 on / 350 off, counted -> event 17
constexpr int kMaxRings = 12;                   // the exchange gives up after 12 rings
}  // namespace delay

class Driver {
public:
    virtual ~Driver() = default;

    // ---- the box --------------------------------------------------------------
    // Back to a new box: plugged in, closed, one channel (serial 20230001,
    // polarity detection), nothing on the line, no timers, empty call log.
    virtual void Reset() = 0;
    // One channel per serial, all with the same capability bits.
    virtual void SetChannels(const std::vector<std::int32_t>& serials, std::int32_t capabilities) = 0;
    // The next `n` opens in shared mode (value 1) fail: those channels are
    // taken by other programs. An exclusive open fails while n > 0.
    virtual void SetTakenChannels(int n) = 0;
    virtual void PlugUsb() = 0;
    virtual void PullUsb(int channel = 0) = 0;  // event 195 on `channel`, then the box is gone
    virtual bool IsOpen() const = 0;
    virtual int ChannelCount() const = 0;

    // ---- the user at the box --------------------------------------------------
    virtual bool LiftHandset(int channel = 0) = 0;    // event 1
    virtual bool PutDownHandset(int channel = 0) = 0; // event 2
    virtual bool PlugMic(int channel = 0) = 0;        // event 22
    virtual bool UnplugMic(int channel = 0) = 0;      // event 23

    // ---- the line and the far end ---------------------------------------------
    // An incoming call from `number` (empty: no caller id); rings until the
    // line goes off-hook, Abandon, or kMaxRings rings.
    virtual bool Ring(const std::string& number, CallerId when = CallerId::AfterFirstRing, int channel = 0) = 0;
    virtual bool Abandon(int channel = 0) = 0;  // the caller gives up: event 5
    // The called party answers the box's outgoing call (now, or at the end
    // of dialing); `wav` (may be empty) is what it says.
    virtual bool FarAnswer(const std::string& wav = {}, int channel = 0) = 0;
    virtual bool FarPlay(const std::string& wav, int channel = 0) = 0;
    virtual bool FarDtmf(const std::string& digits, int channel = 0) = 0;  // event 15 per digit
    virtual bool FarHangup(int channel = 0) = 0;  // busy tone, event 17 after the busy count
    virtual bool CutLine(int channel = 0) = 0;    // event 18
    virtual bool RestoreLine(int channel = 0) = 0;

    // ---- what the box did -----------------------------------------------------
    virtual Far FarState(int channel = 0) const = 0;
    virtual bool LineOffHook(int channel = 0) const = 0;
    virtual std::string LastDialed(int channel = 0) const = 0;      // ANSI digits of the last dial
    virtual std::string DtmfSent(int channel = 0) const = 0;        // digits sent with op 2, in order
    virtual std::int32_t Control(int channel, std::int32_t ctrl) const = 0;
    virtual std::int32_t Param(int channel, std::int32_t param) const = 0;
    virtual int Playbacks(int channel = 0) const = 0;   // box playbacks not yet ended
    virtual int Recordings(int channel = 0) const = 0;  // recordings not yet stopped
    // The SDK calls since the last TakeCalls (or Reset), in order.
    virtual std::vector<SdkCall> TakeCalls() = 0;

    // ---- text commands (the control port speaks these) ---------------------------
    // One command line; the answer is "OK" or "OK <text>", or "ERR <reason>".
    // Commands act on channel 0 unless they start with "ch=<n>":
    //   ring <number|-> [before|after]   abandon      lift        putdown
    //   plugmic    unplugmic    answer [wav]    play <wav>    dtmf <digits>
    //   farhangup  cut  restore  pullusb  plugusb  taken <n>  status  calls  help
    // "calls" answers "OK <n>" and the SDK calls since the last "calls",
    // each after " | ". On the port, "quit" answers "OK bye" and closes.
    virtual std::string Command(const std::string& line) = 0;
    // Opens the loopback control port on 127.0.0.1:`port` (0 picks one);
    // returns the port, 0 on failure. The box opens it by itself at its
    // first use when VOSTREL_VOICEBOX_PORT names a port.
    virtual int OpenControlPort(int port) = 0;
    virtual void CloseControlPort() = 0;
    virtual int ControlPort() const = 0;
};

}  // namespace vbox

extern "C" vbox::Driver* VoiceBoxSimDriver();

namespace vbox {

// The driver of the simulator in the library at `libraryPath` (loading it
// when it is not loaded yet); nullptr when the library or the entry is missing.
inline Driver* FindDriver(const std::string& libraryPath) {
    void* h = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) h = dlopen(libraryPath.c_str(), RTLD_NOW);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<Driver* (*)()>(dlsym(h, "VoiceBoxSimDriver"));
    return fn ? fn() : nullptr;
}

}  // namespace vbox
