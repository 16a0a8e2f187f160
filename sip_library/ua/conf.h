// The conference bridge: ports in slots, a connect matrix, receive and
// transmit level adjustments and signal levels, run one 20 ms frame at a time
// by the media clock (Tick). Slot 0 is the sound device. The bridge has work
// while a link, a port that runs unlinked, or a removed port to release is
// in it; with none, its clock may sleep until a change gives it work. A port of a rate of
// its own is converted to the clock's rate and back; every port's frame is
// 20 ms of one channel.
//
// Levels are kept the bridge's way: an adjustment in 1/128 steps around 0
// (0 unchanged, -128 mute), set from a factor f as int(f * 128 - 128); a
// factor that gives less than -128 (any negative factor) is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sip_library/ua/resample.h"
#include "sip_library/ua/status.h"

namespace ua {

// The audio a port gives and takes. A rate of 0 follows the bridge's clock
// (and its frame); otherwise the port has a rate and frame of its own.
struct PortFormat {
    unsigned rate = 0;
    unsigned channels = 1;
    unsigned samplesPerFrame = 0;
};

class Port {
public:
    explicit Port(std::string name, PortFormat format = {}) : name_(std::move(name)), format_(format) {}
    virtual ~Port() = default;
    const std::string& Name() const { return name_; }
    const PortFormat& Format() const { return format_; }
    // Source side: fills one frame; false when the port has nothing to give.
    virtual bool GetFrame(std::int16_t* out, unsigned samples) { (void)out; (void)samples; return false; }
    // Sink side: one mixed frame; `in` is null when no source is connected.
    virtual void PutFrame(const std::int16_t* in, unsigned samples) { (void)in; (void)samples; }
    // A tick in which the port sent nowhere, so was not read: a port whose
    // audio runs in real time (a call's received audio) lets the frame go;
    // others stay where they are (a paused player).
    virtual void SkipFrame(unsigned samples) { (void)samples; }
    // A frame the clock was too late to run (dropped whole): a port whose
    // audio keeps real time lets the frame's time go by (a call lets its
    // received frame go and counts the time in what it sends; a recorder
    // writes it as silence); others stay where they are.
    virtual void LoseFrame(unsigned samples) { SkipFrame(samples); }
    // True for a port that does its work every frame, linked or not (a call's
    // stream sends a packet, a recorder writes silence): while one is in the
    // bridge, the bridge needs its clock.
    virtual bool RunsUnlinked() const { return false; }

private:
    std::string name_;
    PortFormat format_;
};

struct PortInfo {
    int slot = -1;
    std::string name;
    int rxAdj = 0, txAdj = 0;        // -128 .. : the bridge's adjustment
    float rxLevel = 1, txLevel = 1;  // the factors read back: adj / 128 + 1
    std::vector<int> listeners;      // slots this port sends to
};

class Conf {
public:
    explicit Conf(unsigned maxPorts = 254);
    ~Conf();

    void SetClockRate(unsigned rate);
    unsigned ClockRate() const { return rate_; }
    unsigned SamplesPerFrame() const { return rate_ / 50; }
    unsigned MaxPorts() const { return static_cast<unsigned>(slots_.size()); }

    // Slot 0 is kept for the sound device (SetPort(0, ...)); AddPort takes
    // the lowest free slot above 0. Refused: a port of more than one channel
    // (kENotSup), a frame that is not 20 ms of the port's rate (kEFrameSize),
    // a full bridge (kETooMany).
    Status AddPort(std::shared_ptr<Port> port, int* slot);
    // The same, with the slot as the result: -1 when refused.
    int Add(std::shared_ptr<Port> port);
    Status SetPort(int slot, std::shared_ptr<Port> port);
    // The port leaves the bridge at once; its object is released at the next
    // tick, so a port never dies inside its own callback.
    Status Remove(int slot);
    Status Connect(int src, int dst);
    Status Disconnect(int src, int dst);
    bool IsConnected(int src, int dst);
    int PortCount();
    std::shared_ptr<Port> GetPort(int slot);

    Status AdjustRxLevel(int slot, float factor);
    Status AdjustTxLevel(int slot, float factor);
    Status GetPortInfo(int slot, PortInfo* info);
    // 0 .. 255, of the last frame received from the port and sent to it.
    Status GetSignalLevel(int slot, unsigned* tx, unsigned* rx);

    // One frame for every port; true when the bridge still has work after it.
    bool Tick();
    // `frames` frames the clock could not run: each port's LoseFrame, per frame.
    void LoseFrames(unsigned long frames);
    // Runs (under the bridge lock) after each change that may give an idle
    // bridge work: a port added or removed, a link made.
    void SetWorkHandler(std::function<void()> fn);
    // Runs fn after the current tick, outside the bridge lock (for handlers
    // that call back into the library); at once when no tick is running.
    void Defer(std::function<void()> fn);

    std::recursive_mutex& Mutex() { return mu_; }
    void Reset();  // removes every port and link

    static unsigned LevelOf(const std::int16_t* frame, unsigned samples);

private:
    struct Slot {
        std::shared_ptr<Port> port;
        int rxAdj = 0, txAdj = 0;
        unsigned rxLevel = 0, txLevel = 0;
        std::vector<int> listeners;
        std::optional<Resampler> fromPort, toPort;  // when the port's rate is not the clock's
    };
    bool Valid(int slot) const;
    bool HasWork() const;
    void WorkMayHaveCome();
    // Keeps live_ (the slots that hold a port, in order) in step with slot.
    void Track(int slot);
    // The port's frame at the clock's rate (converted when the port has a
    // rate of its own); false when it gives nothing.
    bool ReadFrame(Slot& s, std::int16_t* out, unsigned n);
    void WriteFrame(Slot& s, const std::int16_t* in, unsigned n);

    std::recursive_mutex mu_;
    unsigned rate_ = 8000;
    std::vector<Slot> slots_;
    // The slots that hold a port, in ascending order, and the copy a tick
    // walks (a port's callback may add or remove ports meanwhile): a tick
    // touches the ports there are, not every slot of the bridge.
    std::vector<int> live_, tickLive_;
    std::vector<std::shared_ptr<Port>> graveyard_;
    std::vector<std::function<void()>> deferred_;
    bool ticking_ = false;
    std::function<void()> onWork_;
    std::vector<std::int32_t> mix_;
    std::vector<std::int16_t> frame_, portFrame_;
    std::vector<std::vector<std::int16_t>> rx_;
    std::vector<char> hasRx_;
};

// Adjusts a frame in place by a bridge adjustment (-128 .. ), saturating.
void ApplyAdj(std::int16_t* frame, unsigned samples, int adj);

}  // namespace ua
