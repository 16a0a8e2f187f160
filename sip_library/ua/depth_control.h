// How deep a call's jitter buffer should be, and when it should give up a
// frame or play one of its own to get there.
//
// The far end's clock and the media clock never quite agree: over a call
// the buffer fills (the far end is faster) or empties (it is slower). The
// control watches the buffer's depth (the frames of time it covers) at each
// tick. When the depth has stood above the target for a whole window of
// ticks, one frame is to go (at the next silent frame, or after a short
// wait for one); when it has stood below the least target for a window,
// one frame of concealment is to be played in the far end's place (the same
// way). So the buffer gives up or adds at most one frame per window, never
// a run. (A buffer that runs dry plays concealment until the far end's
// frames come again, none of them skipped: a stall followed by a burst
// deepens the buffer by itself, by as much as the stall lasted.)
//
// The target follows the far end's jitter: the most packets that came
// between two ticks (a burst after a stall) sets it, so that the depth a
// burst left is kept for the next; it comes down again, a frame at a time,
// while the bursts stay smaller.
#pragma once

namespace ua {

class DepthControl {
public:
    // The least target (and the depth the buffer fills to before it plays),
    // and the most frames the buffer covers: a packet further ahead pushes
    // the oldest out.
    static constexpr unsigned kMinTarget = 3, kMaxDepth = 16;
    // The highest target: room for a burst on top of it.
    static constexpr unsigned kMaxTarget = kMaxDepth - 3;
    static constexpr unsigned kWindowTicks = 50;   // one second of ticks
    static constexpr unsigned kWaitTicks = 25;     // how long a frame to give up or add waits for silence
    static constexpr unsigned kDecayTicks = 1500;  // a burst's mark on the target fades a frame per 30 s

    void Reset();
    // One audio packet went into the buffer since the last tick.
    void Arrived() { ++batch_; }

    // A tick before the buffer plays (it fills, or waits out a pause).
    void Wait();

    enum class Step { Play, Drop, Add };
    // The tick's step, from the depth before it plays and whether the last
    // frame played was silent: Drop when a frame should go now, Add when a
    // frame of concealment should play now, else Play.
    Step Tick(unsigned depth, bool lastSilent);
    // The frame the last Tick asked to go (or to be added) went.
    void Done();
    unsigned Target() const;

private:
    void CountBurst();
    unsigned batch_ = 0, peak_ = 0, sinceCut_ = 0;  // packets this tick; the largest burst; ticks since the peak last fell
    unsigned ticks_ = 0, low_ = 0, high_ = 0;       // in this window: ticks, the least and the most depth
    enum class Want { None, Drop, Add } want_ = Want::None;
    unsigned waited_ = 0;
};

}  // namespace ua
