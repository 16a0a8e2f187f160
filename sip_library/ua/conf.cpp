/*
 * Mixes the ports' audio, one 20 ms frame per Tick. A tick first reads each port that has
 * listeners, then gives each port the sum of its sources, with levels applied on both sides and
 * rates converted where they differ. Slots, links and levels change under one recursive mutex, so
 * a port's callback may call back into the bridge during a tick. Removed ports wait in graveyard_
 * for the next tick, and deferred handlers run once the lock is released.
 */
#include "sip_library/ua/conf.h"

#include <algorithm>
#include <cstdlib>

namespace ua {

namespace {
// The cast drops the fraction toward zero: 0.5 gives -64, and 0.3 gives -89.6, kept as -89.
int FactorToAdj(float f) { return static_cast<int>(f * 128.0f - 128.0f); }

// G.711 mu-law coding: after the bias is added, the highest set bit gives the exponent and the
// next four bits the mantissa. The clip keeps the biased value within 15 bits (32635 + 132 =
// 32767).
std::uint8_t Linear2Ulaw(int pcm) {
    constexpr int kBias = 0x84, kClip = 32635;
    int sign = (pcm >> 8) & 0x80;
    if (sign) pcm = -pcm;
    if (pcm > kClip) pcm = kClip;
    pcm += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}
}  // namespace

void ApplyAdj(std::int16_t* frame, unsigned samples, int adj) {
    if (adj == 0) return;
    int mul = adj + 128;
    for (unsigned i = 0; i < samples; ++i) {
        // The product is an int, so a boost can pass 16 bits before the clamp: 20000 with adj 128
        // becomes 40000 and is held at 32767.
        int v = frame[i] * mul / 128;
        frame[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
    }
}

// The mean magnitude on the mu-law scale, with the code's inversion undone so that louder gives
// more. A mean of 1000 is biased to 1132, exponent 3 and mantissa 1, and gives 49; silence gives
// 0.
unsigned Conf::LevelOf(const std::int16_t* frame, unsigned samples) {
    if (!frame || samples == 0) return 0;
    long sum = 0;
    for (unsigned i = 0; i < samples; ++i) sum += std::abs(static_cast<int>(frame[i]));
    int avg = static_cast<int>(sum / samples);
    return static_cast<unsigned>(Linear2Ulaw(avg) ^ 0xFF);
}

// The number of slots is fixed here. Tick holds references into slots_ while callbacks may add
// ports, so the vector must not be resized later.
Conf::Conf(unsigned maxPorts) : slots_(maxPorts) {}
Conf::~Conf() = default;

bool Conf::Valid(int slot) const {
    return slot >= 0 && slot < static_cast<int>(slots_.size()) && slots_[slot].port != nullptr;
}

// Needs mu_ held. A port in the graveyard counts as work because only a tick releases it.
bool Conf::HasWork() const {
    if (!graveyard_.empty()) return true;
    for (int i : live_) {
        const Slot& s = slots_[i];
        if (!s.listeners.empty() || s.port->RunsUnlinked()) return true;
    }
    return false;
}

void Conf::WorkMayHaveCome() {
    if (onWork_) onWork_();
}

void Conf::SetWorkHandler(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    onWork_ = std::move(fn);
}

// Call it after the slot's port has been set or cleared, with mu_ held; the binary search relies
// on live_ staying sorted.
void Conf::Track(int slot) {
    auto it = std::lower_bound(live_.begin(), live_.end(), slot);
    bool listed = it != live_.end() && *it == slot;
    if (slots_[slot].port && !listed) live_.insert(it, slot);
    if (!slots_[slot].port && listed) live_.erase(it);
}

void Conf::SetClockRate(unsigned rate) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    rate_ = rate;
}

Status Conf::AddPort(std::shared_ptr<Port> port, int* slot) {
    if (slot) *slot = -1;
    if (!port) return kEInval;
    const PortFormat& f = port->Format();
    if (f.channels != 1) return kENotSup;
    // At 16000 Hz the frame must be 320 samples. A rate that is not a multiple of 50, such as
    // 11025, cannot pass.
    if (f.rate != 0 && (f.samplesPerFrame == 0 || f.samplesPerFrame * 50 != f.rate)) return kEFrameSize;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (int i = 1; i < static_cast<int>(slots_.size()); ++i) {
        if (!slots_[i].port) {
            // Start from a blank slot, so that no link, level or converter is left from an earlier
            // port.
            slots_[i] = Slot{};
            slots_[i].port = std::move(port);
            Track(i);
            if (slot) *slot = i;
            WorkMayHaveCome();
            return kSuccess;
        }
    }
    return kETooMany;
}

int Conf::Add(std::shared_ptr<Port> port) {
    int slot = -1;
    AddPort(std::move(port), &slot);
    return slot;
}

Status Conf::SetPort(int slot, std::shared_ptr<Port> port) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (slot < 0 || slot >= static_cast<int>(slots_.size())) return kEInval;
    // Only the port is replaced: the slot keeps its links and levels, so a new sound device takes
    // over the old one's connections. A null port empties the slot.
    if (slots_[slot].port) graveyard_.push_back(slots_[slot].port);
    slots_[slot].port = std::move(port);
    Track(slot);
    WorkMayHaveCome();
    return kSuccess;
}

Status Conf::Remove(int slot) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(slot)) return kEInval;
    // Links into the slot go too, or the next port to take it would receive audio meant for this
    // one.
    for (auto& s : slots_) std::erase(s.listeners, slot);
    graveyard_.push_back(std::move(slots_[slot].port));
    slots_[slot] = Slot{};
    Track(slot);
    WorkMayHaveCome();
    return kSuccess;
}

Status Conf::Connect(int src, int dst) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(src) || !Valid(dst)) return kEInval;
    auto& l = slots_[src].listeners;
    // Connecting twice keeps a single link, so the source is not mixed in double and one
    // Disconnect undoes it.
    if (std::find(l.begin(), l.end(), dst) == l.end()) l.push_back(dst);
    WorkMayHaveCome();
    return kSuccess;
}

Status Conf::Disconnect(int src, int dst) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(src) || !Valid(dst)) return kEInval;
    auto& l = slots_[src].listeners;
    auto it = std::find(l.begin(), l.end(), dst);
    if (it == l.end()) return kENotFound;
    l.erase(it);
    return kSuccess;
}

bool Conf::IsConnected(int src, int dst) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(src) || !Valid(dst)) return false;
    auto& l = slots_[src].listeners;
    return std::find(l.begin(), l.end(), dst) != l.end();
}

int Conf::PortCount() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    int n = 0;
    for (auto& s : slots_) n += s.port ? 1 : 0;
    return n;
}

std::shared_ptr<Port> Conf::GetPort(int slot) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return Valid(slot) ? slots_[slot].port : nullptr;
}

Status Conf::AdjustRxLevel(int slot, float factor) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(slot)) return kEInval;
    int adj = FactorToAdj(factor);
    // -128 is mute; anything lower would turn the signal's sign over.
    if (adj < -128) return kEInval;
    slots_[slot].rxAdj = adj;
    return kSuccess;
}

Status Conf::AdjustTxLevel(int slot, float factor) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(slot)) return kEInval;
    int adj = FactorToAdj(factor);
    if (adj < -128) return kEInval;
    slots_[slot].txAdj = adj;
    return kSuccess;
}

Status Conf::GetPortInfo(int slot, PortInfo* info) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(slot) || !info) return kEInval;
    const Slot& s = slots_[slot];
    info->slot = slot;
    info->name = s.port->Name();
    info->rxAdj = s.rxAdj;
    info->txAdj = s.txAdj;
    // The factor read back is the stored step, not the one that was set: 0.3 is kept as -89 and
    // reads as about 0.305.
    info->rxLevel = static_cast<float>(s.rxAdj) / 128.0f + 1.0f;
    info->txLevel = static_cast<float>(s.txAdj) / 128.0f + 1.0f;
    info->listeners = s.listeners;
    return kSuccess;
}

Status Conf::GetSignalLevel(int slot, unsigned* tx, unsigned* rx) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!Valid(slot)) return kEInval;
    if (tx) *tx = slots_[slot].txLevel;
    if (rx) *rx = slots_[slot].rxLevel;
    return kSuccess;
}

void Conf::Defer(std::function<void()> fn) {
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        // ticking_ is set and cleared within one hold of mu_, so it is seen true only by code
        // running on the ticking thread, that is, from a port's callback. Other threads wait for
        // the lock and then run fn directly.
        if (ticking_) {
            deferred_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void Conf::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (auto& s : slots_) {
        // The ports are released by the next tick, as with Remove.
        if (s.port) graveyard_.push_back(std::move(s.port));
        s = Slot{};
    }
    live_.clear();
    WorkMayHaveCome();
}

bool Conf::ReadFrame(Slot& s, std::int16_t* out, unsigned n) {
    const PortFormat& f = s.port->Format();
    // A port on the clock's rate, or one that follows it, fills the caller's buffer directly.
    if (f.rate == 0 || f.rate == rate_) return s.port->GetFrame(out, f.rate ? f.samplesPerFrame : n);
    // Kept from frame to frame for its history, and made anew when the clock's rate has changed.
    if (!s.fromPort || s.fromPort->ToRate() != rate_) s.fromPort.emplace(f.rate, rate_);
    portFrame_.assign(f.samplesPerFrame, 0);
    bool got = s.port->GetFrame(portFrame_.data(), f.samplesPerFrame);
    // Converted even when the port gave nothing, so that the converter's
    // history keeps in step with the port's time.
    s.fromPort->Process(portFrame_.data(), f.samplesPerFrame, out, n);
    return got;
}

void Conf::WriteFrame(Slot& s, const std::int16_t* in, unsigned n) {
    const PortFormat& f = s.port->Format();
    if (f.rate == 0 || f.rate == rate_ || !in) {
        s.toPort.reset();  // no sound for a while: the next starts afresh
        s.port->PutFrame(in, f.rate ? f.samplesPerFrame : n);
        return;
    }
    if (!s.toPort || s.toPort->FromRate() != rate_) s.toPort.emplace(rate_, f.rate);
    portFrame_.resize(f.samplesPerFrame);
    s.toPort->Process(in, n, portFrame_.data(), f.samplesPerFrame);
    s.port->PutFrame(portFrame_.data(), f.samplesPerFrame);
}

void Conf::LoseFrames(unsigned long frames) {
    std::vector<std::function<void()>> after;
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        ticking_ = true;  // (what a port defers runs after, as after a tick)
        // Walks a copy, since a LoseFrame may add or remove ports; the port is looked up again for
        // each frame for the same reason.
        for (int i : std::vector<int>(live_)) {
            for (unsigned long f = 0; f < frames; ++f) {
                const Slot& s = slots_[i];
                if (!s.port) break;
                s.port->LoseFrame(s.port->Format().rate ? s.port->Format().samplesPerFrame : SamplesPerFrame());
            }
        }
        ticking_ = false;
        after.swap(deferred_);
    }
    for (auto& fn : after) fn();
}

// Reading all sources before writing any sink lets each sink mix frames of the same tick, whatever
// the slot order.
bool Conf::Tick() {
    std::vector<std::shared_ptr<Port>> dead;
    std::vector<std::function<void()>> after;
    bool work;
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        // Taken over under the lock but destroyed at the end, outside it, so that a port's
        // destructor does not run with mu_ held.
        dead.swap(graveyard_);
        ticking_ = true;
        const unsigned n = SamplesPerFrame();
        const size_t count = slots_.size();
        if (rx_.size() != count) {
            rx_.assign(count, {});
            hasRx_.assign(count, 0);
        }
        tickLive_ = live_;
        // Sources: read every port that sends somewhere.
        for (int i : tickLive_) {
            Slot& s = slots_[i];
            // Cleared first, so that a frame left from an earlier tick cannot be mixed again.
            hasRx_[i] = 0;
            if (!s.port) continue;
            if (s.listeners.empty()) {
                // A port that sends nowhere is not read (a paused player
                // stays where it is).
                s.rxLevel = 0;
                s.port->SkipFrame(s.port->Format().rate ? s.port->Format().samplesPerFrame : n);
                continue;
            }
            rx_[i].assign(n, 0);
            if (ReadFrame(s, rx_[i].data(), n)) {
                ApplyAdj(rx_[i].data(), n, s.rxAdj);
                s.rxLevel = LevelOf(rx_[i].data(), n);
                hasRx_[i] = 1;
            } else {
                s.rxLevel = 0;
            }
        }
        // Sinks: mix what their sources gave.
        for (int d : tickLive_) {
            Slot& sink = slots_[d];
            if (!sink.port) continue;
            bool any = false, connected = false;
            mix_.assign(n, 0);
            for (int i : tickLive_) {
                const Slot& s = slots_[i];
                // A port is not mixed into its own output, even when it is linked to itself.
                if (!s.port || i == d) continue;
                if (std::find(s.listeners.begin(), s.listeners.end(), d) == s.listeners.end()) continue;
                // A linked source with nothing to give still counts as a connection: the sink then
                // gets a frame of zeros, while a sink without sources gets null.
                connected = true;
                if (!hasRx_[i]) continue;
                any = true;
                for (unsigned k = 0; k < n; ++k) mix_[k] += rx_[i][k];
            }
            if (!connected) {
                sink.txLevel = 0;
                WriteFrame(sink, nullptr, n);
                continue;
            }
            frame_.resize(n);
            int mul = sink.txAdj + 128;
            for (unsigned k = 0; k < n; ++k) {
                // Clamped only after the level is applied: 30000 + 10000 at txAdj -64 gives 20000,
                // where clamping the sum first would give 16383.
                long v = any ? static_cast<long>(mix_[k]) * mul / 128 : 0;
                frame_[k] = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
            }
            sink.txLevel = LevelOf(frame_.data(), n);
            WriteFrame(sink, frame_.data(), n);
        }
        ticking_ = false;
        after.swap(deferred_);
        work = HasWork();
    }
    // Work that these handlers bring is not in the result; it is announced through the work
    // handler.
    for (auto& fn : after) fn();
    dead.clear();
    return work;
}

}  // namespace ua
