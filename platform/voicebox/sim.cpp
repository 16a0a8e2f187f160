/*
 * Plays the part of a telephone box in memory, with SDK calls on one side and a driver or text
 * commands acting as the line and the far end on the other. Both sides change the same Channel
 * state, and results come back later as event records posted by one-shot timers. Audio is produced
 * on demand: syncMedia turns the time since its last run into samples, mixes a channel's sources
 * and tone, and feeds its recordings. Code that changes what is heard or recorded therefore calls
 * syncMedia first. The timers carry a channel and a tag, so that a state change can cancel what it
 * made stale.
 */
#include "platform/voicebox/sim.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/voicebox/control_port.h"
#include "platform/voicebox/qnviccub.h"

namespace vbsim {

using vbox::Far;
namespace d = vbox::delay;

namespace {

constexpr std::int32_t kDefaultSerial = 20230001;
constexpr std::int32_t kDefaultCaps = qnv::kCapPolarity | 0x0001 | 0x0004;  // polarity, recording, playback
constexpr std::uint32_t kMediaStepMs = 20;
// That is 4,800,000 samples, or ten minutes at 8000 samples a second. syncMedia drops the oldest
// samples beyond it.
constexpr std::size_t kMemoryRecordLimit = 8000u * 600u;  // unread PCM kept for QNV_RecordBuf

// What a parameter reads before anything set it.
std::int32_t defaultParam(std::int32_t p) {
    switch (p) {
    case qnv::kParamBusyCount: return 3;
    case qnv::kParamDialSpeed: return 100;
    case qnv::kParamDialSilence: return 100;
    case qnv::kParamDialVolume: return 50;
    case qnv::kParamRingbackCount: return 2;
    case qnv::kParamDialToneTimeout: return 3000;
    case qnv::kParamDialToneMethod: return 2;
    case qnv::kParamMicLevel: return 5;
    case qnv::kParamSpeakerLevel: return 5;
    case qnv::kParamPlayLevel: return 5;
    // A parameter not listed here reads 0 until SetParam stores a value for it.
    default: return 0;
    }
}

// A null pointer is logged as a bare null and an empty text as a pair of quotes, so the call log
// tells the two apart.
std::string quote(const char* s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); }

std::string num(long long v) { return std::to_string(v); }

}  // namespace

// Turns CP936 file names into UTF-8 for opening files. Pure ASCII is the same in both and skips
// iconv; if the converter is not available or the bytes are not valid CP936, the input comes back
// unchanged.
std::string AnsiToUtf8(const std::string& ansi) {
    bool ascii = std::all_of(ansi.begin(), ansi.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ansi;
    iconv_t cd = iconv_open("UTF-8", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) return ansi;
    // A CP936 byte yields at most three UTF-8 bytes, so iconv cannot run out of room. One two-byte
    // character gets 2 * 3 + 4 = 10 bytes, uses 3 and leaves outLeft at 7, and the resize below
    // cuts the text to 3.
    std::string out(ansi.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(ansi.data());
    std::size_t inLeft = ansi.size(), outLeft = out.size();
    char* o = out.data();
    std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return ansi;
    out.resize(out.size() - outLeft);
    return out;
}

Box& Box::Get() {
    static Box* box = new Box;  // lives as long as the process: timers may point at it
    return *box;
}

Box::Box() { Reset(); }
Box::~Box() = default;

// ---- timers and events ------------------------------------------------------------

bool Box::followLoop(plat::EventLoop& loop) {
    if (&loop == timerLoop_) return false;
    timers_.clear();
    mediaTimer_ = 0;
    timerLoop_ = &loop;
    mediaTick_ = loop.Tick();
    return true;
}

// Runs fn once after ms on top of a loop timer, with 0 raised to 1. The returned id works with
// cancelTimer, and the tag lets cancel find the timer by purpose.
int Box::after(std::uint32_t ms, int ch, Tag tag, std::function<void()> fn) {
    plat::EventLoop& loop = plat::Loop();
    followLoop(loop);
    // The id is known only when AddTimer has returned, so the callback reads it through this
    // shared int, which is filled in right afterwards.
    auto self = std::make_shared<int>(0);
    int id = loop.AddTimer(ms == 0 ? 1 : ms, [this, self, fn = std::move(fn)] {
        plat::Loop().RemoveTimer(*self);
        // The entry goes before fn runs, so fn can cancel its own tag or start new timers without
        // meeting its own spent id.
        timers_.erase(*self);
        fn();
    });
    *self = id;
    timers_[id] = Timer{ch, tag};
    return id;
}

// An id of 0 or one that has already fired is ignored, so callers can pass a source's endTimer
// without checking it.
void Box::cancelTimer(int id) {
    if (!id || !timers_.count(id)) return;
    if (&plat::Loop() == timerLoop_) plat::Loop().RemoveTimer(id);
    timers_.erase(id);
}

void Box::cancel(int ch, Tag tag) {
    // The ids are collected first because cancelTimer erases from timers_, which would invalidate
    // the iterator of a loop over that map.
    std::vector<int> ids;
    for (auto& [id, t] : timers_)
        if (t.channel == ch && t.tag == tag) ids.push_back(id);
    for (int id : ids) cancelTimer(id);
}

void Box::cancelAll() {
    if (&plat::Loop() == timerLoop_) {
        for (auto& [id, t] : timers_) plat::Loop().RemoveTimer(id);
        // The media timer is not listed in timers_, so it has to be removed by itself.
        if (mediaTimer_) plat::Loop().RemoveTimer(mediaTimer_);
    }
    timers_.clear();
    mediaTimer_ = 0;
}

// Delivers one event to the channel's window. Without an open channel or a registered window the
// event is dropped, not kept for later. Encode limits the data to 599 bytes.
void Box::post(int ch, std::int32_t type, std::int32_t result, const std::string& data) {
    Channel* c = openChan(ch);
    if (!c || !c->window) return;
    qnv::EventRecord r;
    r.channel = static_cast<std::int16_t>(ch);
    r.type = type;
    r.result = result;
    r.data = data;
    std::string bytes = r.Encode();
    plat::PostMessage(c->window, qnv::kEventMessage, 0, 0, plat::Record(bytes.begin(), bytes.end()));
}

// The data is copied into the timer, but the window is looked up when it fires, so the event goes
// to the window registered at that moment. Closing the device cancels what is still waiting under
// kTagEvent.
void Box::postLater(std::uint32_t ms, int ch, std::int32_t type, std::int32_t result, const std::string& data) {
    after(ms, ch, kTagEvent, [this, ch, type, result, data] { post(ch, type, result, data); });
}

// Each entry ends in the result, as in "QNV_GetParam(0,7)=100". Entries stay until TakeCalls or
// Reset.
void Box::log(const std::string& text, std::int32_t result) {
    calls_.push_back({plat::GetTickCount(), text + "=" + num(result)});
}

std::int32_t Box::param(const Channel& c, std::int32_t p) const {
    auto it = c.params.find(p);
    return it == c.params.end() ? defaultParam(p) : it->second;
}

// ---- the SDK ------------------------------------------------------------------

std::int32_t Box::OpenDevice(std::int32_t type, std::int32_t value, const char* text) {
    std::int32_t r = 0;
    if (plugged_) {
        // With taken_ at 2, the first two opens with value 1 return 0 and the third one opens the
        // box. Opens with another value fail without using up a taken channel.
        if (taken_ > 0) {
            // Shared opens take the next free channel: the taken ones fail one by one.
            if (value == 1) --taken_;
        } else {
            open_ = true;
            r = 1;
        }
    }
    log("QNV_OpenDevice(" + num(type) + "," + num(value) + "," + quote(text) + ")", r);
    return r;
}

std::int32_t Box::CloseDevice(std::int32_t type, std::int32_t value) {
    // The result is read first because closeInternal clears open_. Closing a closed device returns
    // 0 but still runs the cleanup.
    std::int32_t r = open_ ? 1 : 0;
    closeInternal();
    log("QNV_CloseDevice(" + num(type) + "," + num(value) + ")", r);
    return r;
}

// Ends what the program had running: recordings, playbacks, dialing, waiting events and the soft
// hook. Shared by CloseDevice, Reset and the USB loss.
void Box::closeInternal() {
    // Recordings must receive the audio up to this moment before their files are closed.
    syncMedia();
    for (auto& [h, rec] : recordings_) closeRecording(*rec);
    recordings_.clear();
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& c = channels_[i];
        for (auto& s : c.sources) cancelTimer(s.endTimer);
        c.sources.erase(std::remove_if(c.sources.begin(), c.sources.end(), [](const Source& s) { return !s.far; }),
                        c.sources.end());
        // Ring, far and tone timers are left running, because the line goes on while the device is
        // closed. Their events are dropped by post, but the state of the line still moves.
        for (Tag t : {kTagEvent, kTagDial, kTagPlay, kTagUsb}) cancel(static_cast<int>(i), t);
        c.window = 0;
        // The dial timer and the dial tones have just gone, so nothing would lead out of Dialing
        // any more.
        if (c.far == Far::Dialing) c.far = Far::Idle;
        // A closed box lets go of the line.
        if (c.softHook) {
            // The old line state must be read before softHook changes, since hookChanged works by
            // comparing the two. The hook control is stored separately and has to be kept in step
            // by hand.
            bool was = offHook(c);
            c.softHook = false;
            c.ctrls[qnv::kCtrlHook] = 0;
            hookChanged(static_cast<int>(i), was);
        }
    }
    open_ = false;
}

std::int32_t Box::DevInfo(std::int32_t ch, std::int32_t info) {
    std::int32_t r = 0;
    if (Channel* c = openChan(ch)) {
        if (info == qnv::kInfoChannelCount) r = ChannelCount();
        else if (info == qnv::kInfoSerial) r = c->serial;
        else if (info == qnv::kInfoCapabilities) r = capabilities_;
    } else if (open_ && info == qnv::kInfoChannelCount) {
        r = ChannelCount();
    }
    log("QNV_DevInfo(" + num(ch) + "," + num(info) + ")", r);
    return r;
}

std::int32_t Box::Event(std::int32_t ch, std::int32_t type, std::intptr_t handle, const char* a, const char* b,
                        std::int32_t size) {
    std::int32_t r = 0;
    Channel* c = openChan(ch);
    // Registering a window is the one type that has an effect. Other types return 0, and a, b and
    // size only reach the log.
    if (c && type == qnv::kEventRegisterWindow) {
        c->window = static_cast<plat::HWND>(handle);
        r = 1;
    }
    log("QNV_Event(" + num(ch) + "," + num(type) + "," + num(handle) + "," + quote(a) + "," + quote(b) + "," +
            num(size) + ")",
        r);
    return r;
}

// Runs an operation by its op code. A result of 1 means the request was accepted, not that it
// succeeded: the outcome of dialing or probing arrives as events. A closed device, a bad channel
// or an unknown op gives 0.
std::int32_t Box::General(std::int32_t ch, std::int32_t op, std::int32_t value, const char* text) {
    std::int32_t r = 0;
    std::string t = text ? text : "";
    if (Channel* c = openChan(ch)) {
        switch (op) {
        case qnv::kGenDial:
            startDial(ch, t);
            r = 1;
            break;
        case qnv::kGenSendDtmf: {
            c->dtmfSent += t;
            Source s = dialTones(*c, t);
            // Text without a valid key makes no tones. It adds no source, yet it is kept in
            // dtmfSent and the call returns 1.
            if (!s.pcm.empty()) addSource(ch, std::move(s));
            r = 1;
            break;
        }
        // Dropping the dial tones also cancels their end timer, so a stopped dial posts no
        // kEvDialEnd. The soft hook stays as it is, and a call that is past Dialing keeps its
        // state.
        case qnv::kGenStopDial:
            cancel(ch, kTagDial);
            syncMedia();
            dropSources(*c, [](const Source& s) { return s.dial; });
            if (c->far == Far::Dialing) c->far = Far::Idle;
            r = 1;
            break;
        case qnv::kGenDialDone:
            r = 1;
            break;
        case qnv::kGenProbeLine: {
            // A positive value can shorten the wait but not stretch it beyond kProbe; 0 or a
            // negative value gives the full kProbe.
            std::uint32_t wait = value > 0 ? std::min<std::uint32_t>(d::kProbe, static_cast<std::uint32_t>(value))
                                           : d::kProbe;
            after(wait, ch, kTagEvent, [this, ch] {
                Channel& cc = channels_[ch];
                // The state is judged when the answer is due, not when the probe was asked for. A
                // cut line outranks ringing, and ringing outranks the hook.
                std::int32_t state = cc.cut ? qnv::kLineNone
                                     : cc.far == Far::Ringing ? qnv::kLineRinging
                                     : offHook(cc) ? qnv::kLineInUse
                                                   : qnv::kLineIdle;
                post(ch, qnv::kEvLineState, state);
            });
            r = 1;
            break;
        }
        default:
            break;
        }
    }
    log("QNV_General(" + num(ch) + "," + num(op) + "," + num(value) + "," + quote(text) + ")", r);
    return r;
}

std::int32_t Box::SetDevCtrl(std::int32_t ch, std::int32_t ctrl, std::int32_t value) {
    std::int32_t r = 0;
    if (Channel* c = openChan(ch)) {
        c->ctrls[ctrl] = value;
        r = 1;
        if (ctrl == qnv::kCtrlHook) {
            bool soft = value != 0;
            // Repeating the current hook value returns 1 but posts nothing. On a real change the
            // soft-hook event is posted even if the line was already held by the handset and
            // hookChanged finds nothing to do.
            if (soft != c->softHook) {
                bool was = offHook(*c);
                c->softHook = soft;
                hookChanged(ch, was);
                postLater(d::kSoftHook, ch, qnv::kEvSoftHook, soft ? 1 : 0);
            }
        }
    }
    log("QNV_SetDevCtrl(" + num(ch) + "," + num(ctrl) + "," + num(value) + ")", r);
    return r;
}

std::int32_t Box::GetDevCtrl(std::int32_t ch, std::int32_t ctrl) {
    std::int32_t r = 0;
    if (Channel* c = openChan(ch)) {
        if (ctrl == qnv::kCtrlMicPlugged) r = c->micPlugged ? 1 : 0;
        else r = Control(ch, ctrl);
    }
    log("QNV_GetDevCtrl(" + num(ch) + "," + num(ctrl) + ")", r);
    return r;
}

std::int32_t Box::SetParam(std::int32_t ch, std::int32_t p, std::int32_t value) {
    std::int32_t r = 0;
    if (Channel* c = openChan(ch)) {
        c->params[p] = value;
        r = 1;
    }
    log("QNV_SetParam(" + num(ch) + "," + num(p) + "," + num(value) + ")", r);
    return r;
}

std::int32_t Box::GetParam(std::int32_t ch, std::int32_t p) {
    std::int32_t r = 0;
    if (Channel* c = openChan(ch)) r = param(*c, p);
    log("QNV_GetParam(" + num(ch) + "," + num(p) + ")", r);
    return r;
}

// Starts a playback or controls one by handle. A start returns the new handle, -1 when the file is
// not found or -2 when it cannot be used. The other ops return 1, or 0 when the handle is unknown
// on this channel or the playback is not in the fitting state.
std::int32_t Box::PlayFile(std::int32_t ch, std::int32_t op, std::int32_t handle, std::int32_t value,
                           const char* text) {
    std::int32_t r = 0;
    if (openChan(ch)) {
        Source* s = op == qnv::kPlayStart ? nullptr : findPlayback(ch, handle);
        switch (op) {
        case qnv::kPlayStart: {
            Source n;
            std::string name = text ? text : "";
            WavError e = FileSource(AnsiToUtf8(name), n);
            if (e == WavError::NotFound) r = -1;
            else if (e != WavError::None) r = -2;
            else {
                // Playbacks and recordings draw from one counter, so a handle of one kind is not
                // also in use by the other. The name keeps its ANSI bytes because the end event
                // hands it back as it was given.
                n.handle = r = nextHandle_++;
                n.name = name;
                addSource(ch, std::move(n));
            }
            break;
        }
        case qnv::kPlayVolume:
            if (s) {
                // Samples up to now must be mixed with the old gain. The gain is a percentage: at
                // 200 a sample of 1000 becomes 2000.
                syncMedia();
                s->gain = std::clamp(value, 0, 400);
                r = 1;
            }
            break;
        case qnv::kPlayPause:
            if (s && !s->paused) {
                // The playback position is brought up to date before the pause freezes it. The end
                // timer has to go as well, or the playback would finish while it is paused.
                syncMedia();
                s->paused = true;
                cancelTimer(s->endTimer);
                s->endTimer = 0;
                r = 1;
            }
            break;
        case qnv::kPlayResume:
            if (s && s->paused) {
                syncMedia();
                s->paused = false;
                // The end is worked out again from what is left. A file of 16000 samples paused at
                // 6000 has 10000 to go, which is 1250 ms at 8 samples a millisecond.
                scheduleEnd(ch, s->id);
                r = 1;
            }
            break;
        case qnv::kPlayStop:
            if (s) {
                syncMedia();
                removeSource(ch, s->id);  // a stopped playback posts no end event
                r = 1;
            }
            break;
        default:
            break;
        }
    }
    log("QNV_PlayFile(" + num(ch) + "," + num(op) + "," + num(handle) + "," + num(value) + "," + quote(text) + ")", r);
    return r;
}

std::int32_t Box::RecordFile(std::int32_t ch, std::int32_t op, std::int32_t a, std::int32_t b, char* text) {
    std::int32_t r = 0;
    // For kRecStopName the text is an output buffer whose bytes may not be set yet, so the log
    // shows a fixed word and does not read it.
    std::string given = op == qnv::kRecStopName ? std::string("buffer") : (text ? quote(text) : "null");
    if (openChan(ch)) {
        auto it = op == qnv::kRecStart ? recordings_.end() : recordings_.find(a);
        // A handle that belongs to another channel is treated as unknown.
        Recording* rec = it == recordings_.end() || it->second->channel != ch ? nullptr : it->second.get();
        switch (op) {
        case qnv::kRecStart: {
            std::string name = text ? text : "";
            // An empty name, or a file that cannot be opened, returns 0. The arguments a and b are
            // only logged for a start.
            if (name.empty()) break;
            auto n = std::make_unique<Recording>();
            // With no media running the media clock may be far behind. Catching up before the
            // recording is registered keeps that idle time from being written as silence at its
            // start.
            syncMedia();
            if (!n->wav.Open(AnsiToUtf8(name))) break;
            n->name = name;
            r = addRecording(ch, std::move(n));
            break;
        }
        case qnv::kRecPause:
        case qnv::kRecResume:
            if (rec && !rec->stopped) {
                // The audio so far is written under the old pause state, so the cut falls at the
                // moment of the call. Paused time leaves no gap in the file.
                syncMedia();
                rec->paused = op == qnv::kRecPause;
                r = 1;
            }
            break;
        case qnv::kRecVolume:
            if (rec) {
                syncMedia();
                rec->volume = std::clamp(b, 0, 400);
                r = 1;
            }
            break;
        // The first call stops and closes the recording; later calls just copy the name again. The
        // entry stays registered, so the handle stays valid until kRecRelease.
        case qnv::kRecStopName:
            if (rec) {
                if (!rec->stopped) {
                    syncMedia();
                    closeRecording(*rec);
                    rec->stopped = true;
                }
                std::size_t room = b > 0 ? static_cast<std::size_t>(b) : 0;
                if (text && room > 0) {
                    // One byte is kept for the terminator. A name of 12 bytes with b = 8 gives 7
                    // bytes and a NUL, and the call returns 7.
                    std::size_t n = std::min(rec->name.size(), room - 1);
                    std::memcpy(text, rec->name.data(), n);
                    text[n] = '\0';
                    r = static_cast<std::int32_t>(n);
                }
            }
            break;
        case qnv::kRecRelease:
            if (rec) {
                if (!rec->stopped) syncMedia();
                closeRecording(*rec);
                recordings_.erase(it);
                r = 1;
            }
            break;
        default:
            break;
        }
    }
    log("QNV_RecordFile(" + num(ch) + "," + num(op) + "," + num(a) + "," + num(b) + "," + given + ")", r);
    return r;
}

std::int32_t Box::RecordBuf(std::int32_t ch, std::int32_t op, std::int32_t a, std::int32_t b, void* buffer) {
    std::int32_t r = 0;
    if (openChan(ch)) {
        auto it = op == 1 ? recordings_.end() : recordings_.find(a);
        Recording* rec = it == recordings_.end() || it->second->channel != ch || !it->second->memory
                             ? nullptr
                             : it->second.get();
        if (op == 1) {
            // Catching up first makes the recording begin at this call, without the time that
            // passed before it.
            syncMedia();
            auto n = std::make_unique<Recording>();
            n->memory = true;
            r = addRecording(ch, std::move(n));
        } else if (op == 2 && rec && buffer && b > 0) {
            syncMedia();
            // Only whole 16-bit samples are copied. With b = 5 and enough audio waiting, 2 samples
            // or 4 bytes are returned and the odd byte of the buffer stays untouched.
            std::size_t want = std::min<std::size_t>(rec->unread.size(), static_cast<std::size_t>(b) / 2);
            auto* out = static_cast<unsigned char*>(buffer);
            for (std::size_t i = 0; i < want; ++i) {
                // The bytes are written low byte first by hand, so the result does not depend on
                // the machine's byte order.
                auto u = static_cast<std::uint16_t>(rec->unread[i]);
                out[2 * i] = static_cast<unsigned char>(u & 0xff);
                out[2 * i + 1] = static_cast<unsigned char>(u >> 8);
            }
            // What was handed out is removed, so the next read continues at the following sample.
            rec->unread.erase(rec->unread.begin(), rec->unread.begin() + static_cast<std::ptrdiff_t>(want));
            r = static_cast<std::int32_t>(want * 2);
        } else if (op == 9 && rec) {
            syncMedia();
            recordings_.erase(it);
            r = 1;
        }
    }
    log("QNV_RecordBuf(" + num(ch) + "," + num(op) + "," + num(a) + "," + num(b) + ")", r);
    return r;
}

void Box::closeRecording(Recording& rec) {
    if (!rec.wav.Close()) recordFailed(rec);
}

// Puts a write error into the same log as the SDK calls, with the number of samples as its result,
// and on stderr. The failing call itself does not return the error to the program.
void Box::recordFailed(const Recording& rec) {
    const std::string what = "record write failed(" + num(rec.handle) + "," + quote(rec.name.c_str()) + "," +
                             std::strerror(rec.wav.Failed()) + ")";
    log(what, static_cast<std::int32_t>(rec.wav.Samples()));
    std::fprintf(stderr, "qnviccub: %s: the file keeps %llu samples\n", what.c_str(),
                 static_cast<unsigned long long>(rec.wav.Samples()));
}

std::int32_t Box::addRecording(int ch, std::unique_ptr<Recording> rec) {
    std::int32_t handle = rec->handle = nextHandle_++;
    rec->channel = ch;
    recordings_[handle] = std::move(rec);
    // The recording must be in the map before this call, because the timer starts only when
    // mediaActive finds something to do.
    ensureMediaTimer();
    return handle;
}

// ---- the line ---------------------------------------------------------------------

void Box::hookChanged(int ch, bool wasOff) {
    Channel& c = channels_[ch];
    bool isOff = offHook(c);
    if (isOff == wasOff) return;
    if (isOff) {
        if (c.far == Far::Ringing) {
            // Answered: the caller is on the line.
            cancel(ch, kTagRing);
            c.far = Far::Connected;
        } else if (c.far == Far::Idle) {
            if (c.cut) postLater(d::kLineCut, ch, qnv::kEvLineCut);
            else
                after(d::kDialTone, ch, kTagTone, [this, ch] {
                    Channel& cc = channels_[ch];
                    // Checked again when the tone is due, because dialing may have begun in the
                    // meantime and made the state no longer idle.
                    if (offHook(cc) && !cc.cut && cc.far == Far::Idle) post(ch, qnv::kEvDialTone, 1);
                });
        }
    } else {
        cancel(ch, kTagTone);
        if (c.far != Far::Idle && c.far != Far::Ringing) dropCall(ch);
    }
}

// The call on the channel ends: far audio, tones and dialing stop.
void Box::dropCall(int ch) {
    Channel& c = channels_[ch];
    // Recordings get the far voice and tones up to the moment the call ends. They and the
    // program's own playbacks carry on after it.
    syncMedia();
    cancel(ch, kTagDial);
    cancel(ch, kTagFar);
    cancel(ch, kTagRing);
    dropSources(c, [](const Source& s) { return s.far || s.dial; });
    c.tone = Tone::None;
    c.far = Far::Idle;
    c.pendingAnswer = false;
    c.pendingWav.clear();
}

// Begins dialing; the rest runs in timers. The dialing event comes first, then dialDigits plays
// the tones, and finishSource moves the call on when they end. Any earlier call attempt is
// dropped, while a ringing line ignores the request.
void Box::startDial(int ch, const std::string& number) {
    Channel& c = channels_[ch];
    cancel(ch, kTagDial);
    c.dialed = number;
    if (c.far == Far::Connected) {
        // Digits during a call are plain DTMF.
        Source s = dialTones(c, number);
        // Marked as dial tones so that kGenStopDial can cut them off. No dial-end event follows,
        // since finishSource posts it only in the Dialing state.
        s.dial = true;
        if (!s.pcm.empty()) addSource(ch, std::move(s));
        return;
    }
    if (c.far == Far::Ringing) return;
    dropCall(ch);
    // This must be set before hookChanged is called below. With far still Idle, taking the line
    // would start the wait for a dial tone event.
    c.far = Far::Dialing;
    if (!offHook(c)) {
        // Soft dialing takes the line by itself (reported by no event).
        c.softHook = true;
        c.ctrls[qnv::kCtrlHook] = 1;
        hookChanged(ch, false);
    }
    if (!c.cut) {
        after(d::kDialStart, ch, kTagDial, [this, ch, number] {
            post(ch, qnv::kEvDialing, 1, number);
            dialDigits(ch);
        });
        return;
    }
    // On a cut line no dial tone comes, so dialing waits for the timeout first, 3000 ms unless
    // set. The floor of 1 keeps a negative setting from turning into a huge unsigned wait.
    std::uint32_t wait = static_cast<std::uint32_t>(std::max(1, param(c, qnv::kParamDialToneTimeout)));
    after(wait, ch, kTagDial, [this, ch, number] {
        Channel& cc = channels_[ch];
        // Method 3 gives up without a dial tone and reports 3. Any other method reports 2 and
        // dials anyway; finishSource then ends that attempt because the line is cut.
        if (param(cc, qnv::kParamDialToneMethod) == 3) {
            post(ch, qnv::kEvDialing, 3, number);
            cc.far = Far::Idle;
            return;
        }
        post(ch, qnv::kEvDialing, 2, number);
        dialDigits(ch);
    });
}

void Box::dialDigits(int ch) {
    Channel& c = channels_[ch];
    Source s = dialTones(c, c.dialed);
    // A number without valid keys would make no source, and dialing would then have no end. Eight
    // silent samples give finishSource something to finish.
    if (s.pcm.empty()) s.pcm.assign(8, 0);
    s.dial = true;
    addSource(ch, std::move(s));  // its end is the end of dialing (finishSource)
}

// Connects the call from either path: FarAnswer while alerting, or finishSource when the answer
// was given during dialing. The state is Connected at once, while the program hears of it after a
// delay.
void Box::answerNow(int ch) {
    Channel& c = channels_[ch];
    syncMedia();
    // Cancels a ringback event still on its way. This has to come before the answer timer below,
    // which uses the same tag.
    cancel(ch, kTagFar);
    c.tone = Tone::None;
    c.far = Far::Connected;
    c.pendingAnswer = false;
    if (!c.pendingWav.empty()) {
        Source s;
        s.far = true;
        // The file was checked in FarAnswer, but that may be a while ago. If it no longer opens,
        // the call is connected without far audio.
        if (FileSource(c.pendingWav, s) == WavError::None) addSource(ch, std::move(s));
        c.pendingWav.clear();
    }
    bool polarity = (capabilities_ & qnv::kCapPolarity) != 0;
    // With the polarity capability the answer is reported with result 1, otherwise with 2 and the
    // delay for voice detection.
    after(polarity ? d::kAnswerPolarity : d::kAnswerVoice, ch, kTagFar,
          [this, ch, polarity] { post(ch, qnv::kEvFarAnswered, polarity ? 1 : 2); });
}

// Posts one ring and schedules what follows, either the next ring or the end of ringing. The steps
// share kTagRing, so answering or giving up cancels the whole chain.
void Box::ringAt(int ch, int index) {
    Channel& c = channels_[ch];
    if (c.far != Far::Ringing) return;
    c.lastRingTick = plat::GetTickCount();
    c.ringSeen = true;
    post(ch, qnv::kEvRing, 0, c.callerIdKnown ? c.callerId : std::string());
    // The number follows the first ring only if it was not announced before it. Rings after the
    // announcement carry it in their data.
    if (index == 0 && !c.callerIdKnown && !c.callerId.empty()) {
        after(d::kCallerIdAfter, ch, kTagRing, [this, ch] { announceCallerId(ch); });
    }
    if (index + 1 < d::kMaxRings) {
        after(d::kRingPeriod, ch, kTagRing, [this, ch, index] { ringAt(ch, index + 1); });
    } else {
        after(d::kRingGone, ch, kTagRing, [this, ch] {
            channels_[ch].far = Far::Idle;
            post(ch, qnv::kEvRingStopped);
        });
    }
}

void Box::announceCallerId(int ch) {
    Channel& c = channels_[ch];
    c.callerIdKnown = true;
    post(ch, qnv::kEvCallerId, 0, c.callerId);
}

// ---- media ------------------------------------------------------------------------

bool Box::mediaActive() const {
    if (!recordings_.empty()) return true;
    for (auto& c : channels_)
        if (!c.sources.empty() || c.tone != Tone::None) return true;
    return false;
}

void Box::ensureMediaTimer() {
    plat::EventLoop& loop = plat::Loop();
    followLoop(loop);
    if (mediaTimer_ || !mediaActive()) return;
    mediaTimer_ = loop.AddTimer(kMediaStepMs, [this] {
        syncMedia();
        // syncMedia may have moved to another loop and cleared mediaTimer_, so the id is checked
        // again before it is removed.
        if (!mediaActive() && mediaTimer_) {
            plat::Loop().RemoveTimer(mediaTimer_);
            mediaTimer_ = 0;
        }
    });
}

// Brings the audio up to the present. It may be called at any moment and as often as needed: the
// media timer calls it every 20 ms, and other code calls it just before a change, so that the
// change falls on the right sample.
void Box::syncMedia() {
    plat::EventLoop& loop = plat::Loop();
    if (followLoop(loop)) return;
    std::uint32_t now = loop.Tick();
    // Unsigned subtraction survives the wrap of the tick counter. From 0xFFFFFFF0 to 0x10 it gives
    // 32 ms, which is 256 samples at 8 a millisecond.
    std::uint32_t dt = now - mediaTick_;
    mediaTick_ = now;
    if (dt == 0 || dt > 3600u * 1000u) return;  // a clock set elsewhere: start again from here
    std::size_t n = static_cast<std::size_t>(dt) * (kRate / 1000);
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t ci = 0; ci < channels_.size(); ++ci) {
        Channel& c = channels_[ci];
        bool recording = std::any_of(recordings_.begin(), recordings_.end(), [&](const auto& kv) {
            return kv.second->channel == static_cast<int>(ci) && !kv.second->stopped;
        });
        // A channel being recorded is handled even when it is silent, so the length of a recording
        // follows the clock and not the sound.
        if (c.sources.empty() && c.tone == Tone::None && !recording) continue;
        // The sum is held in 32 bits and limited only when it is written to a recording, so
        // several loud sources do not wrap around.
        std::vector<std::int32_t> mix(n, 0);
        for (auto& s : c.sources)
            if (!s.paused) s.MixInto(mix);
        if (c.tone != Tone::None) {
            // At 8000 samples a second ringback is 1 s on and 4 s off, and busy is 350 ms on and
            // 350 ms off. Counting from toneStart makes the tone begin with its sounding part.
            std::uint64_t on = c.tone == Tone::Ringback ? 8000 : 2800, period = c.tone == Tone::Ringback ? 40000 : 5600;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t t = mediaPos_ + i - c.toneStart;
                if (t % period < on) mix[i] += static_cast<std::int32_t>(6000 * std::sin(kTwoPi * 450.0 * double(t) / kRate));
            }
        }
        // Leaving earlier would be wrong: mixing is also what moves the sources' positions on,
        // recording or not.
        if (!recording) continue;
        for (auto& [h, rec] : recordings_) {
            if (rec->channel != static_cast<int>(ci) || rec->stopped || rec->paused) continue;
            std::vector<std::int16_t> out(n);
            // Volume is a percentage. A mixed sample of 20000 at 200 becomes 40000 and is limited
            // to 32767.
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::int16_t>(std::clamp(mix[i] * rec->volume / 100, -32768, 32767));
            if (rec->memory) {
                rec->unread.insert(rec->unread.end(), out.begin(), out.end());
                if (rec->unread.size() > kMemoryRecordLimit)
                    rec->unread.erase(rec->unread.begin(),
                                      rec->unread.begin() + static_cast<std::ptrdiff_t>(rec->unread.size() - kMemoryRecordLimit));
            } else {
                if (!rec->wav.Append(out.data(), out.size())) recordFailed(*rec);
            }
        }
    }
    mediaPos_ += n;
}

// Attaches an opened WAV file to a source, to be read piece by piece while it plays. On an error s
// is left as it was.
WavError Box::FileSource(const std::string& path, Source& s) {
    auto file = std::make_shared<WavStream>();
    WavError e = file->Open(path);
    if (e == WavError::None) s.file = std::move(file);
    return e;
}

// Adds the next stretch of the source to the mix and moves pos by what was used. When the source
// is shorter than the mix, the remaining samples keep what the other sources put there.
void Box::Source::MixInto(std::vector<std::int32_t>& mix) {
    if (!file) {
        for (std::size_t i = 0; i < mix.size() && pos < pcm.size(); ++i) mix[i] += pcm[pos++] * gain / 100;
        return;
    }
    std::int16_t piece[4096];
    for (std::size_t at = 0; at < mix.size();) {
        std::size_t got = file->Read(pos, piece, std::min(mix.size() - at, std::size(piece)));
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) mix[at + i] += piece[i] * gain / 100;
        at += got;
        pos += got;
    }
}

// Starts a source now and plans its end. Adding to the vector can move the other sources, so
// pointers from findSource or findPlayback do not survive this call; timers keep the id instead.
int Box::addSource(int ch, Source s) {
    // Without catching up first, the new source would also be mixed into time that passed before
    // it was added.
    syncMedia();
    s.id = nextSource_++;
    int id = s.id;
    channels_[ch].sources.push_back(std::move(s));
    scheduleEnd(ch, id);
    ensureMediaTimer();
    return id;
}

Box::Source* Box::findSource(int ch, int id) {
    for (auto& s : channels_[ch].sources)
        if (s.id == id) return &s;
    return nullptr;
}

Box::Source* Box::findPlayback(int ch, std::int32_t handle) {
    // Tones and far audio are given no playback handle, so 0 and negative values must not match
    // them.
    if (handle <= 0) return nullptr;
    for (auto& s : channels_[ch].sources)
        if (s.handle == handle) return &s;
    return nullptr;
}

void Box::scheduleEnd(int ch, int id) {
    Source* s = findSource(ch, id);
    if (!s) return;
    // The position is capped at the length, because a plain unsigned subtraction would turn a
    // position past the end into a huge rest.
    std::uint64_t left = s->Length() - std::min(s->pos, s->Length());
    // Rounds up so that the last samples are played before the end. At 8 samples a millisecond,
    // 161 samples give (161 + 7) / 8 = 21 ms.
    std::uint32_t ms = static_cast<std::uint32_t>((left + kRate / 1000 - 1) / (kRate / 1000));
    s->endTimer = after(std::max<std::uint32_t>(ms, 1), ch, kTagPlay, [this, ch, id] { finishSource(ch, id); });
}

// Removes the sources that drop selects, without end events. The function is asked twice about a
// source, once to cancel its timer and once to erase it, so it must give the same answer both
// times.
void Box::dropSources(Channel& c, bool (*drop)(const Source&)) {
    for (auto& s : c.sources)
        if (drop(s)) cancelTimer(s.endTimer);
    c.sources.erase(std::remove_if(c.sources.begin(), c.sources.end(), drop), c.sources.end());
}

Box::Source Box::dialTones(const Channel& c, const std::string& digits) const {
    Source s;
    s.pcm = dtmfPcm(digits, param(c, qnv::kParamDialSpeed), param(c, qnv::kParamDialSilence));
    return s;
}

void Box::removeSource(int ch, int id) {
    auto& v = channels_[ch].sources;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->id == id) {
            cancelTimer(it->endTimer);
            v.erase(it);
            return;
        }
}

// Runs when a source's end timer fires. It reports the end of a playback, and for dial tones it
// carries the call from Dialing to Alerting, to Connected if the far end has already answered, or
// back to Idle on a cut line.
void Box::finishSource(int ch, int id) {
    syncMedia();
    Source* s = findSource(ch, id);
    if (!s) return;
    s->endTimer = 0;
    // These are copied because removeSource destroys the source that s points to.
    std::int32_t handle = s->handle;
    std::string name = s->name;
    bool dial = s->dial;
    removeSource(ch, id);
    if (handle > 0) post(ch, qnv::kEvPlayEnd, handle, name);
    Channel& c = channels_[ch];
    if (dial && c.far == Far::Dialing) {
        post(ch, qnv::kEvDialEnd, 0, c.dialed);
        if (c.cut) {
            c.far = Far::Idle;
            return;
        }
        c.far = Far::Alerting;
        if (c.pendingAnswer) {
            answerNow(ch);
            return;
        }
        c.tone = Tone::Ringback;
        // finishSource caught up with the clock above, so mediaPos_ is the present and the
        // ringback starts from its first sample.
        c.toneStart = mediaPos_;
        ensureMediaTimer();
        int count = std::max(1, param(c, qnv::kParamRingbackCount));
        // The event is due when the last counted ring ends. With the default count of 2 that is
        // one kRingPeriod plus one kRingOn.
        std::uint32_t at = static_cast<std::uint32_t>(count - 1) * d::kRingPeriod + d::kRingOn;
        after(at, ch, kTagFar, [this, ch, count] { post(ch, qnv::kEvRingback, count); });
    }
}

// Builds the tones for a string of keys. A comma adds 500 ms of silence and unknown characters are
// skipped. With 100 ms on and 100 ms off, "12" takes 400 ms, or 3200 samples at 8 a millisecond.
std::vector<std::int16_t> Box::dtmfPcm(const std::string& digits, std::uint32_t onMs, std::uint32_t offMs) {
    static const char* keys = "123A456B789C*0#D";
    static const double rows[] = {697, 770, 852, 941}, cols[] = {1209, 1336, 1477, 1633};
    std::vector<std::int16_t> out;
    const std::size_t perMs = kRate / 1000;
    for (char ch : digits) {
        if (ch == ',') {
            out.insert(out.end(), 500 * perMs, 0);
            continue;
        }
        const char* k = std::strchr(keys, std::toupper(static_cast<unsigned char>(ch)));
        // strchr also finds the terminator of keys, so a NUL character in digits has to be turned
        // away by the second test.
        if (!k || !*k) continue;
        int idx = static_cast<int>(k - keys);
        // The keys are stored row by row, four to a row. For '5' the index is 5, which gives row 1
        // and column 1, so 770 Hz and 1336 Hz.
        double f1 = rows[idx / 4], f2 = cols[idx % 4];
        std::size_t on = onMs * perMs;
        for (std::size_t i = 0; i < on; ++i) {
            double t = double(i) / kRate;
            // Two sines of height 5000 add up to at most 10000, well within 16 bits.
            out.push_back(static_cast<std::int16_t>(5000 * (std::sin(6.283185307179586 * f1 * t) +
                                                            std::sin(6.283185307179586 * f2 * t))));
        }
        out.insert(out.end(), offMs * perMs, 0);
    }
    return out;
}

// ---- the driver -----------------------------------------------------------------

void Box::Reset() {
    if (open_) closeInternal();
    cancelAll();
    recordings_.clear();
    SetChannels({kDefaultSerial}, kDefaultCaps);
    plugged_ = true;
    open_ = false;
    taken_ = 0;
    // Cleared after closeInternal, which can itself add an entry when closing a recording fails.
    calls_.clear();
    mediaTick_ = plat::GetTickCount();
    timerLoop_ = &plat::Loop();
}

void Box::SetChannels(const std::vector<std::int32_t>& serials, std::int32_t capabilities) {
    // Timers refer to channels by index, so the old ones must go before the channels are replaced.
    for (std::size_t i = 0; i < channels_.size(); ++i)
        for (Tag t : {kTagEvent, kTagRing, kTagDial, kTagFar, kTagTone, kTagPlay, kTagUsb}) cancel(static_cast<int>(i), t);
    std::vector<plat::HWND> windows;
    for (auto& c : channels_) windows.push_back(c.window);
    channels_.assign(serials.empty() ? 1 : serials.size(), Channel{});
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        channels_[i].serial = serials.empty() ? kDefaultSerial : serials[i];
        channels_[i].ctrls[8] = 1;  // echo cancelling is on in a new box
        // Registered windows are carried over by index, so a program that has already registered
        // goes on receiving events. The other channel state starts afresh.
        if (i < windows.size()) channels_[i].window = windows[i];
    }
    capabilities_ = capabilities;
}

void Box::SetTakenChannels(int n) { taken_ = std::max(0, n); }

void Box::PlugUsb() { plugged_ = true; }

void Box::PullUsb(int channel) {
    // New opens fail from here on, while a device that is open keeps working until the loss is
    // noticed kUsb later.
    plugged_ = false;
    int ch = validChannel(channel) ? channel : 0;
    after(d::kUsb, ch, kTagUsb, [this, ch] {
        // The event must go out before closeInternal, which clears the window it is posted to.
        post(ch, qnv::kEvUsbLost);
        closeInternal();
    });
}

bool Box::setHandset(int ch, bool off) {
    // Handset and microphone can change while the device is closed. The state is then kept, but
    // the event is dropped.
    Channel* c = chan(ch);
    if (!c || c->handsetOff == off) return false;
    bool was = offHook(*c);
    c->handsetOff = off;
    hookChanged(ch, was);
    postLater(d::kHandset, ch, off ? qnv::kEvHandsetOff : qnv::kEvHandsetOn);
    return true;
}

bool Box::LiftHandset(int ch) { return setHandset(ch, true); }
bool Box::PutDownHandset(int ch) { return setHandset(ch, false); }

bool Box::setMic(int ch, bool plugged) {
    Channel* c = chan(ch);
    if (!c || c->micPlugged == plugged) return false;
    c->micPlugged = plugged;
    postLater(d::kMic, ch, plugged ? qnv::kEvMicIn : qnv::kEvMicOut);
    return true;
}

bool Box::PlugMic(int ch) { return setMic(ch, true); }
bool Box::UnplugMic(int ch) { return setMic(ch, false); }

bool Box::Ring(const std::string& number, vbox::CallerId when, int ch) {
    Channel* c = chan(ch);
    // A call can come in only on an uncut, idle line that is on-hook.
    if (!c || offHook(*c) || c->cut || c->far != Far::Idle) return false;
    c->far = Far::Ringing;
    c->callerId = number;
    c->callerIdKnown = false;
    c->ringSeen = false;
    if (when == vbox::CallerId::BeforeFirstRing && !number.empty()) {
        // The number is set to arrive ahead of the first ring. announceCallerId marks it as known,
        // so ringAt puts it in the ring events and does not announce it again.
        after(d::kCallerIdBefore, ch, kTagRing, [this, ch] { announceCallerId(ch); });
        after(d::kFirstRingAfterId, ch, kTagRing, [this, ch] { ringAt(ch, 0); });
    } else {
        // Even the immediate ring goes through a timer, so Ring returns before the first event is
        // posted.
        after(1, ch, kTagRing, [this, ch] { ringAt(ch, 0); });
    }
    return true;
}

bool Box::Abandon(int ch) {
    Channel* c = chan(ch);
    if (!c || c->far != Far::Ringing) return false;
    cancel(ch, kTagRing);
    c->far = Far::Idle;
    std::uint32_t wait = 100;
    if (c->ringSeen) {
        std::uint32_t since = plat::GetTickCount() - c->lastRingTick;
        // The end of ringing is noticed kRingGone after the last ring, so the time already gone by
        // is taken off, with 100 ms as the least wait. A call given up before its first ring waits
        // just those 100 ms.
        if (since < d::kRingGone) wait = std::max<std::uint32_t>(wait, d::kRingGone - since);
    }
    postLater(wait, ch, qnv::kEvRingStopped);
    return true;
}

bool Box::FarAnswer(const std::string& wav, int ch) {
    Channel* c = chan(ch);
    if (!c || (c->far != Far::Dialing && c->far != Far::Alerting)) return false;
    if (!wav.empty()) {
        // The file is opened here on trial, so that a bad one is refused now and not when the call
        // is connected later.
        WavStream probe;
        if (probe.Open(wav) != WavError::None) return false;
    }
    c->pendingWav = wav;
    if (c->far == Far::Dialing) {
        // The digits are still being played. finishSource finds this flag when they end and
        // connects the call without a ringback phase.
        c->pendingAnswer = true;
        return true;
    }
    answerNow(ch);
    return true;
}

bool Box::FarPlay(const std::string& wav, int ch) {
    Channel* c = chan(ch);
    if (!c || c->far != Far::Connected) return false;
    Source s;
    s.far = true;
    if (FileSource(wav, s) != WavError::None) return false;
    addSource(ch, std::move(s));
    return true;
}

bool Box::FarDtmf(const std::string& digits, int ch) {
    Channel* c = chan(ch);
    if (!c || c->far != Far::Connected || digits.empty()) return false;
    Source s;
    s.far = true;
    s.pcm = dtmfPcm(digits, d::kDtmfTone, d::kDtmfGap);
    if (s.pcm.empty()) return false;
    addSource(ch, std::move(s));
    // Works out when each tone ends, counting the same pauses as dtmfPcm, so the events keep pace
    // with the audio. For "1,2" the second event comes after two tones, one gap and 500 ms.
    std::uint32_t at = 0;
    for (char k : digits) {
        if (k == ',') {
            at += 500;
            continue;
        }
        if (!std::strchr("0123456789*#ABCDabcd", k)) continue;
        at += d::kDtmfTone;
        std::string digit(1, static_cast<char>(std::toupper(static_cast<unsigned char>(k))));
        after(at, ch, kTagFar, [this, ch, digit] { post(ch, qnv::kEvDtmf, 0, digit); });
        at += d::kDtmfGap;
    }
    return true;
}

bool Box::FarHangup(int ch) {
    Channel* c = chan(ch);
    if (!c) return false;
    if (c->far == Far::Ringing) return Abandon(ch);
    if (c->far != Far::Dialing && c->far != Far::Alerting && c->far != Far::Connected) return false;
    // dropCall resets far and tone and cancels kTagFar timers, so it has to run before the busy
    // state and its timer are set up.
    dropCall(ch);
    c->far = Far::HungUp;
    c->tone = Tone::Busy;
    c->toneStart = mediaPos_;
    ensureMediaTimer();
    int count = std::max(1, param(*c, qnv::kParamBusyCount));
    // The hang-up is reported after the configured number of busy cycles, 3 by default. The
    // channel stays HungUp until the line is hung up, cut or dialed on.
    after(static_cast<std::uint32_t>(count) * d::kBusyCycle, ch, kTagFar, [this, ch, count] {
        if (channels_[ch].far == Far::HungUp) post(ch, qnv::kEvFarHungUp, count);
    });
    return true;
}

bool Box::CutLine(int ch) {
    Channel* c = chan(ch);
    if (!c || c->cut) return false;
    c->cut = true;
    if (c->far != Far::Idle) dropCall(ch);
    // A cut line gives no dial tone, so one that is still due is dropped. The hook state is not
    // touched.
    cancel(ch, kTagTone);
    postLater(d::kLineCut, ch, qnv::kEvLineCut);
    return true;
}

bool Box::RestoreLine(int ch) {
    Channel* c = chan(ch);
    if (!c || !c->cut) return false;
    // Restoring posts no event and starts no dial tone by itself; the next hook change or dialing
    // finds the line working.
    c->cut = false;
    return true;
}

// This and the following queries check only the channel index, so they answer while the device is
// closed too. An invalid index gives a neutral value.
Far Box::FarState(int ch) const { return validChannel(ch) ? channels_[ch].far : Far::Idle; }
bool Box::LineOffHook(int ch) const { return validChannel(ch) && offHook(channels_[ch]); }
std::string Box::LastDialed(int ch) const { return validChannel(ch) ? channels_[ch].dialed : std::string(); }
std::string Box::DtmfSent(int ch) const { return validChannel(ch) ? channels_[ch].dtmfSent : std::string(); }

std::int32_t Box::Control(int ch, std::int32_t ctrl) const {
    if (!validChannel(ch)) return 0;
    const Channel& c = channels_[ch];
    if (ctrl == qnv::kCtrlMicPlugged) return c.micPlugged ? 1 : 0;
    auto it = c.ctrls.find(ctrl);
    return it == c.ctrls.end() ? 0 : it->second;
}

std::int32_t Box::Param(int ch, std::int32_t p) const { return validChannel(ch) ? param(channels_[ch], p) : 0; }

int Box::Playbacks(int ch) const {
    if (!validChannel(ch)) return 0;
    // Only sources with a handle were started by PlayFile. Paused playbacks count, while dial
    // tones and far audio do not.
    return static_cast<int>(std::count_if(channels_[ch].sources.begin(), channels_[ch].sources.end(),
                                          [](const Source& s) { return s.handle > 0; }));
}

int Box::Recordings(int ch) const {
    return static_cast<int>(std::count_if(recordings_.begin(), recordings_.end(), [ch](const auto& kv) {
        return kv.second->channel == ch && !kv.second->stopped;
    }));
}

std::vector<vbox::SdkCall> Box::TakeCalls() {
    std::vector<vbox::SdkCall> out;
    // Swapping hands over the log and leaves it empty, so a call is reported once.
    out.swap(calls_);
    return out;
}

// ---- text commands ----------------------------------------------------------------

namespace {
const char* farName(Far f) {
    switch (f) {
    case Far::Idle: return "idle";
    case Far::Ringing: return "ringing";
    case Far::Dialing: return "dialing";
    case Far::Alerting: return "alerting";
    case Far::Connected: return "connected";
    case Far::HungUp: return "hungup";
    }
    return "?";
}
}  // namespace

// Runs one line of text as a driver call and answers with a line that begins with OK or ERR. The
// line "ch=1 ring 123" sets ch to 1, word to "ring" and rest to "123"; without the prefix channel
// 0 is used.
std::string Box::Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    int ch = 0;
    if (word.rfind("ch=", 0) == 0) {
        char* end = nullptr;
        long v = std::strtol(word.c_str() + 3, &end, 10);
        if (!end || *end || !validChannel(static_cast<int>(v))) return "ERR no such channel";
        ch = static_cast<int>(v);
        word.clear();
        in >> word;
    }
    std::string rest;
    std::getline(in, rest);
    // On a blank rest the search gives npos and the erase empties the string. Spaces inside are
    // kept, so a WAV path may contain them.
    rest.erase(0, rest.find_first_not_of(" \t"));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
    auto done = [](bool ok) { return ok ? std::string("OK") : std::string("ERR not possible now"); };

    if (word == "ring") {
        std::istringstream a(rest);
        std::string number, when;
        a >> number >> when;
        // A dash stands for an empty number, which rings without any caller ID.
        if (number == "-") number.clear();
        if (!when.empty() && when != "before" && when != "after") return "ERR usage: ring <number|-> [before|after]";
        return done(Ring(number, when == "before" ? vbox::CallerId::BeforeFirstRing : vbox::CallerId::AfterFirstRing, ch));
    }
    if (word == "abandon") return done(Abandon(ch));
    if (word == "lift") return done(LiftHandset(ch));
    if (word == "putdown") return done(PutDownHandset(ch));
    if (word == "plugmic") return done(PlugMic(ch));
    if (word == "unplugmic") return done(UnplugMic(ch));
    if (word == "answer") return done(FarAnswer(rest, ch));
    if (word == "play") return rest.empty() ? "ERR usage: play <wav>" : done(FarPlay(rest, ch));
    if (word == "dtmf") return rest.empty() ? "ERR usage: dtmf <digits>" : done(FarDtmf(rest, ch));
    if (word == "farhangup") return done(FarHangup(ch));
    if (word == "cut") return done(CutLine(ch));
    if (word == "restore") return done(RestoreLine(ch));
    if (word == "pullusb") {
        PullUsb(ch);
        return "OK";
    }
    if (word == "plugusb") {
        PlugUsb();
        return "OK";
    }
    if (word == "taken") {
        char* end = nullptr;
        long n = std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || !end || *end || n < 0) return "ERR usage: taken <n>";
        SetTakenChannels(static_cast<int>(n));
        return "OK";
    }
    if (word == "status") {
        const Channel& c = channels_[ch];
        return "OK open=" + num(open_) + " usb=" + num(plugged_) + " hook=" + num(offHook(c)) +
               " handset=" + num(c.handsetOff) + " mic=" + num(c.micPlugged) + " cut=" + num(c.cut) +
               " far=" + farName(c.far) + " dialed=" + (c.dialed.empty() ? "-" : c.dialed) +
               " playbacks=" + num(Playbacks(ch)) + " recordings=" + num(Recordings(ch));
    }
    if (word == "calls") {
        // The SDK calls since the last "calls" (or Reset), oldest first.
        std::string out = "OK " + num(static_cast<long long>(calls_.size()));
        for (auto& c : TakeCalls()) out += " | " + c.text;
        return out;
    }
    if (word == "help" || word.empty())
        return "OK [ch=<n>] ring <number|-> [before|after] | abandon | lift | putdown | plugmic | unplugmic | "
               "answer [wav] | play <wav> | dtmf <digits> | farhangup | cut | restore | pullusb | plugusb | "
               "taken <n> | status | calls";
    return "ERR unknown command";
}

// ---- the control port -------------------------------------------------------------

void Box::AutoPort() {
    if (portTried_) return;
    // Set before the variable is read, so a wrong or unusable port is not tried again on later
    // calls.
    portTried_ = true;
    const char* env = std::getenv("VOSTREL_VOICEBOX_PORT");
    if (!env || !*env) return;
    char* end = nullptr;
    long port = std::strtol(env, &end, 10);
    // The whole text must be a number from 1 to 65535; "80x" is ignored like an unset variable.
    if (!end || *end || port <= 0 || port > 65535) return;
    OpenControlPort(static_cast<int>(port));
}

int Box::OpenControlPort(int port) {
    // The old port is closed first, so the same number can be opened again. If opening then fails,
    // the result is 0 and the box has no control port.
    CloseControlPort();
    auto p = std::make_unique<vbsim::ControlPort>(*this);
    int got = p->Open(port);
    if (got <= 0) return 0;
    port_ = std::move(p);
    return got;
}

void Box::CloseControlPort() {
    if (port_) port_->Close();
    port_.reset();
}

int Box::ControlPort() const { return port_ ? port_->Port() : 0; }

}  // namespace vbsim
