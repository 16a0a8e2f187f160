// Shared parts of the speech SDK stand-ins (libmsc, libtandrel, libsorvik,
// libsorvik20): error injection, the call log, the transcript source and a
// small speech detector. Everything here is hidden inside each library.
//
// What the recognisers "hear" is decided by a transcript: either a script
// given by a test ("script" control command) or a file beside the audio
// being recognised: for an audio file that the process holds open, the file
// of the same path with ".txt" appended ("call.wav" -> "call.wav.txt"). Each
// line is the text of one utterance, in the order the utterances are heard.
// A speech burst in the audio the library receives consumes the next line.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace simspeech {

// Errors injected at the n-th call of a function, counted from injection.
class Injector {
public:
    void Inject(const std::string& call, int nth, int code);
    // Counts one call; the code to fail it with, if one was injected.
    std::optional<int> Check(const std::string& call);
    void Reset();

private:
    struct Pending { int remaining; int code; };
    std::map<std::string, std::vector<Pending>> pending_;
};

// One line per call, for tests.
class CallLog {
public:
    void Add(const std::string& line);
    const char* Text();  // valid until the next call
    void Reset();

private:
    std::vector<std::string> lines_;
    std::string text_;
};

// The transcript lines and how many have been heard.
class Transcript {
public:
    void SetScript(const std::string& utf8);  // lines separated by '\n'
    void ClearScript();
    // A new recognition: the cursor goes back to the first line.
    void Rewind();
    // Picks up the file beside the open audio when no script is set.
    void Refresh();
    // The next line (UTF-8), or empty when all have been heard.
    std::string Next();
    bool HasScript() const { return scripted_; }

private:
    bool scripted_ = false;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
    std::string source_;  // the transcript file in use
};

// Finds speech bursts in 16-bit mono audio: 20 ms frames whose RMS is above
// a floor are speech; a burst ends after `gapMs` without speech and counts
// when it held at least 60 ms of speech.
class SpeechDetector {
public:
    void Start(int sampleRate, int gapMs);
    void Feed(const void* data, std::size_t bytes);
    // End of audio: a burst in progress ends here.
    void Finish();
    int TakeCompleted();  // bursts completed since the last call
    bool SpeechSeen() const { return speechSeen_; }
    bool InBurst() const { return inBurst_; }

private:
    void frame(const std::int16_t* s, int n);
    int rate_ = 8000;
    int gapMs_ = 500;
    std::vector<std::int16_t> partial_;
    bool inBurst_ = false;
    bool speechSeen_ = false;
    int speechFrames_ = 0;
    int quietFrames_ = 0;
    int completed_ = 0;
};

std::string Utf8ToGbk(const std::string& s);
std::string GbkToUtf8(const std::string& s);
// Copies `text` into a caller's buffer of `size` bytes (NUL-terminated),
// cutting at a whole GBK character; returns how many bytes of text went in.
std::size_t CopyGbk(const std::string& text, char* buffer, std::size_t size);
// The value of `key` in "a = 1, b = 2" parameter texts (trimmed), or empty.
std::string Param(const std::string& params, const std::string& key);
std::string Trim(const std::string& s);

// The common control commands of every stand-in: "reset", "inject <call>
// <nth> <code>", "script <lines>", "noscript". Returns 0, or -1 for an
// unknown command (which the library may then handle itself).
int Control(const char* command, Injector& injector, CallLog& log, Transcript& transcript);

}  // namespace simspeech
