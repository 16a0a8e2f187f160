// The simulated Zipei-series box behind the SDK calls (libbridge.so).
// Everything here runs on the UI thread; the control port's own thread only
// reads and writes its sockets and hands command lines over by PostMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "platform/voicebox/wav.h"

namespace vbsim {

class ControlPort;

class Box final : public vbox::Driver {
public:
    static Box& Get();

    // ---- the SDK ----------------------------------------------------------------
    std::int32_t OpenDevice(std::int32_t type, std::int32_t value, const char* text);
    std::int32_t CloseDevice(std::int32_t type, std::int32_t value);
    std::int32_t DevInfo(std::int32_t ch, std::int32_t info);
    std::int32_t Event(std::int32_t ch, std::int32_t type, std::intptr_t handle, const char* a, const char* b,
                       std::int32_t size);
    std::int32_t General(std::int32_t ch, std::int32_t op, std::int32_t value, const char* text);
    std::int32_t SetDevCtrl(std::int32_t ch, std::int32_t ctrl, std::int32_t value);
    std::int32_t GetDevCtrl(std::int32_t ch, std::int32_t ctrl);
    std::int32_t SetParam(std::int32_t ch, std::int32_t param, std::int32_t value);
    std::int32_t GetParam(std::int32_t ch, std::int32_t param);
    std::int32_t PlayFile(std::int32_t ch, std::int32_t op, std::int32_t handle, std::int32_t value, const char* text);
    std::int32_t RecordFile(std::int32_t ch, std::int32_t op, std::int32_t a, std::int32_t b, char* text);
    std::int32_t RecordBuf(std::int32_t ch, std::int32_t op, std::int32_t a, std::int32_t b, void* buffer);

    // ---- vbox::Driver -----------------------------------------------------------
    void Reset() override;
    void SetChannels(const std::vector<std::int32_t>& serials, std::int32_t capabilities) override;
    void SetTakenChannels(int n) override;
    void PlugUsb() override;
    void PullUsb(int channel) override;
    bool IsOpen() const override { return open_; }
    int ChannelCount() const override { return static_cast<int>(channels_.size()); }
    bool LiftHandset(int channel) override;
    bool PutDownHandset(int channel) override;
    bool PlugMic(int channel) override;
    bool UnplugMic(int channel) override;
    bool Ring(const std::string& number, vbox::CallerId when, int channel) override;
    bool Abandon(int channel) override;
    bool FarAnswer(const std::string& wav, int channel) override;
    bool FarPlay(const std::string& wav, int channel) override;
    bool FarDtmf(const std::string& digits, int channel) override;
    bool FarHangup(int channel) override;
    bool CutLine(int channel) override;
    bool RestoreLine(int channel) override;
    vbox::Far FarState(int channel) const override;
    bool LineOffHook(int channel) const override;
    std::string LastDialed(int channel) const override;
    std::string DtmfSent(int channel) const override;
    std::int32_t Control(int channel, std::int32_t ctrl) const override;
    std::int32_t Param(int channel, std::int32_t param) const override;
    int Playbacks(int channel) const override;
    int Recordings(int channel) const override;
    std::vector<vbox::SdkCall> TakeCalls() override;
    std::string Command(const std::string& line) override;
    int OpenControlPort(int port) override;
    void CloseControlPort() override;
    int ControlPort() const override;

private:
    Box();
    ~Box() override;

    enum Tag { kTagEvent, kTagRing, kTagDial, kTagFar, kTagTone, kTagPlay, kTagUsb };

    struct Source {
        int id = 0;
        std::vector<std::int16_t> pcm;
        std::shared_ptr<WavStream> file;  // a WAV file, read as the line plays it (else `pcm`)
        std::uint64_t pos = 0;
        bool paused = false;
        int gain = 100;      // percent
        bool far = false;    // the far end's audio (ends with the call)
        bool dial = false;   // the box's own dialing tones
        std::int32_t handle = 0;  // box playback handle; 0 for tones and far audio
        std::string name;    // ANSI path of a playback
        int endTimer = 0;
        std::uint64_t Length() const { return file ? file->Samples() : pcm.size(); }
        // Adds the next samples (at the source's gain) to `mix`.
        void MixInto(std::vector<std::int32_t>& mix);
    };
    // A source playing the WAV file at `path`.
    static WavError FileSource(const std::string& path, Source& s);
    struct Recording {
        std::int32_t handle = 0;
        int channel = 0;
        std::string name;    // ANSI path as given
        WavRecorder wav;
        bool memory = false;
        std::vector<std::int16_t> unread;  // memory recordings: PCM not read yet
        bool paused = false;
        bool stopped = false;
        int volume = 100;
    };
    enum class Tone { None, Ringback, Busy };
    struct Channel {
        std::int32_t serial = 0;
        std::map<std::int32_t, std::int32_t> ctrls, params;
        plat::HWND window = 0;
        bool softHook = false, handsetOff = false, micPlugged = false, cut = false;
        vbox::Far far = vbox::Far::Idle;
        std::string callerId;
        bool callerIdKnown = false;
        std::uint32_t lastRingTick = 0;
        bool ringSeen = false;
        std::string dialed, dtmfSent;
        bool pendingAnswer = false;
        std::string pendingWav;
        std::vector<Source> sources;
        Tone tone = Tone::None;
        std::uint64_t toneStart = 0;  // media position where the tone began
    };
    struct Timer {
        int channel;
        Tag tag;
    };

    bool validChannel(int ch) const { return ch >= 0 && ch < static_cast<int>(channels_.size()); }
    Channel* chan(int ch) { return validChannel(ch) ? &channels_[ch] : nullptr; }
    Channel* openChan(int ch) { return open_ ? chan(ch) : nullptr; }
    static bool offHook(const Channel& c) { return c.softHook || c.handsetOff; }
    std::int32_t param(const Channel& c, std::int32_t p) const;

    // Events and timers.
    void post(int ch, std::int32_t type, std::int32_t result = 0, const std::string& data = {});
    int after(std::uint32_t ms, int ch, Tag tag, std::function<void()> fn);
    void postLater(std::uint32_t ms, int ch, std::int32_t type, std::int32_t result = 0, const std::string& data = {});
    void cancel(int ch, Tag tag);
    void cancelTimer(int id);
    void cancelAll();
    // Takes the loop in use now; a new loop (the old one's timers went with
    // it) starts the timers and the media clock afresh. True when it changed.
    bool followLoop(plat::EventLoop& loop);

    // The line.
    void hookChanged(int ch, bool wasOff);
    void dropCall(int ch);
    void startDial(int ch, const std::string& number);
    void dialDigits(int ch);
    void answerNow(int ch);
    void ringAt(int ch, int index);
    void announceCallerId(int ch);
    bool setHandset(int ch, bool off);
    bool setMic(int ch, bool plugged);
    void closeInternal();

    // Media: every channel's line audio advances with the loop's tick.
    void syncMedia();
    void ensureMediaTimer();
    bool mediaActive() const;
    int addSource(int ch, Source s);
    void scheduleEnd(int ch, int id);
    Source* findSource(int ch, int id);
    Source* findPlayback(int ch, std::int32_t handle);
    void removeSource(int ch, int id);
    // Stops the sources of the channel that `drop` picks, with their end timers.
    void dropSources(Channel& c, bool (*drop)(const Source&));
    // DTMF of `digits` at the channel's dial speed and silence.
    Source dialTones(const Channel& c, const std::string& digits) const;
    std::int32_t addRecording(int ch, std::unique_ptr<Recording> rec);
    // A recording's write failed: traced once, in the call log and on
    // standard error (what the file keeps is the file's).
    void recordFailed(const Recording& rec);
    void closeRecording(Recording& rec);
    void finishSource(int ch, int id);
    static std::vector<std::int16_t> dtmfPcm(const std::string& digits, std::uint32_t onMs, std::uint32_t offMs);

    void log(const std::string& text, std::int32_t result);

    std::vector<Channel> channels_;
    std::int32_t capabilities_ = 0;
    bool plugged_ = true;
    bool open_ = false;
    int taken_ = 0;
    std::int32_t nextHandle_ = 1;
    int nextSource_ = 1;
    std::map<std::int32_t, std::unique_ptr<Recording>> recordings_;
    std::map<int, Timer> timers_;
    plat::EventLoop* timerLoop_ = nullptr;
    int mediaTimer_ = 0;
    std::uint64_t mediaPos_ = 0;
    std::uint32_t mediaTick_ = 0;
    std::vector<vbox::SdkCall> calls_;
    std::unique_ptr<vbsim::ControlPort> port_;
    bool portTried_ = false;
    friend class ControlPort;

public:
    // Opens the control port once, when VOSTREL_VOICEBOX_PORT names a port.
    void AutoPort();
};

// CP936 text to the file system's UTF-8 (unchanged when it does not convert).
std::string AnsiToUtf8(const std::string& ansi);

}  // namespace vbsim
