// Stand-in for the cloud-recognition helper: sorvik.dll (interface 1.0) or,
// built with SORVIK_VERSION=2, sorvik20.dll (interface 2.0). Login, sessions
// that carry one utterance after another, audio writes, and results posted
// to the window named at login as message 3053 with the 2328-byte event
// record. Nothing leaves the process: what is heard comes from the
// transcript (sim_common.h). Like the vendor's library it refuses audio out
// of an utterance's order (40000005) and unknown sessions (40000004); a
// first block while an utterance is open begins the next utterance.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/speech/sim_common.h"

#ifndef SORVIK_VERSION
#define SORVIK_VERSION 1
#endif

using namespace simspeech;

namespace {

constexpr std::uint32_t kAsrEventMessage = 3053;
constexpr std::size_t kRecordSize = 2328;
constexpr std::size_t kIdSize = 20;      // the caller's session id buffer
constexpr std::size_t kErrorSize = 512;  // the caller's error text buffer

// When an utterance's result goes out: when the speech detector hears a
// burst end (the default, "complete on speech"), with the n-th write of the
// utterance counted from its first ("complete after <n> writes"; writes past
// its end of audio count on, so the result can come late), or with its end of
// audio ("complete at end").
enum class Completion { OnSpeech, AfterWrites, AtEnd };

// A scripted result: an utterance in which speech was heard by the time its
// result is due gets the next transcript line; one without speech gets none.
struct Result {
    int dueAt = 0;        // the session's write count that sends it (AfterWrites)
    int index = 0;        // the utterance's number in the session
    bool speech = false;  // speech was heard in the utterance
};

struct Session {
    std::string id;
    SpeechDetector detector;
    int utterance = 0;     // utterances begun (or heard) so far
    bool open = false;     // an utterance has begun (status 1) and not ended (status 4)
    int rate = 8000;       // of the session's audio
    SpeechDetector voice;  // speech within the open utterance (scripted completion)
    int writes = 0;        // accepted writes
    std::vector<Result> waiting;  // scripted results not sent yet, oldest first
};

std::recursive_mutex g_lock;
bool g_loggedIn = false;
plat::HWND g_window = 0;
bool g_16k = false;
std::map<std::string, Session> g_sessions;
int g_nextSession = 1;
Injector g_inject;
CallLog g_log;
Transcript g_transcript;
Completion g_completion = Completion::OnSpeech;
int g_afterWrites = 1;

constexpr int kAudioFirst = 1, kAudioContinue = 2, kAudioLast = 4;
constexpr int kInvalidSession = 40000004;
constexpr int kStatusOutOfOrder = 40000005;

std::vector<std::string> splitBar(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, '|')) out.push_back(part);
    return out;
}

void putLe32(std::vector<std::uint8_t>& r, std::size_t at, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Characters of a GBK text (a lead byte and its trail count as one).
std::int32_t gbkChars(const std::string& s) {
    std::int32_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<unsigned char>(s[i]) >= 0x81 ? 2 : 1;
    return n;
}

void post(int type, const std::string& textUtf8, const std::string& id) {
    if (g_window == 0) return;
    std::vector<std::uint8_t> r(kRecordSize, 0);
    std::string text = Utf8ToGbk(textUtf8);
    if (text.size() > 2047) text.resize(2047);
    std::string ident = id.substr(0, 255);
    putLe32(r, 4, type);
    putLe32(r, 16, gbkChars(text));
    putLe32(r, 20, static_cast<std::int32_t>(ident.size()));
    std::memcpy(r.data() + 24, text.data(), text.size());
    std::memcpy(r.data() + 2072, ident.data(), ident.size());
    plat::PostMessage(g_window, kAsrEventMessage, 0, 0, std::move(r));
}

std::string escapeJson(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string resultJson(const std::string& text, bool final, int index) {
#if SORVIK_VERSION == 2
    return std::string("{\"header\":{\"name\":\"") + (final ? "SentenceEnd" : "TranscriptionResultChanged") +
           "\",\"status\":20000000},\"payload\":{\"index\":" + std::to_string(index) + ",\"result\":\"" +
           escapeJson(text) + "\"}}";
#else
    return std::string("{\"finish\":") + (final ? "1" : "0") + ",\"status_code\":0,\"results\":{\"asr_out\":{" +
           "\"index\":" + std::to_string(index) + ",\"result\":\"" + escapeJson(text) + "\"}}}";
#endif
}

// An utterance's text goes out as a change and then as the result.
void sendResult(const Session& s, const std::string& line, int index) {
    char task[24];
    std::snprintf(task, sizeof task, "-task%015d", index);
    std::string id = s.id + task;  // 19 + 20 characters
    if (line.size() > 3) post(0, resultJson(line.substr(0, line.size() / 2), false, index), id);
    post(1, resultJson(line, true, index), id);
}

// A burst was heard: its text goes out.
void hear(Session& s) {
    for (int n = s.detector.TakeCompleted(); n > 0; --n) sendResult(s, g_transcript.Next(), ++s.utterance);
}

// The statuses the recognizer takes: an utterance begins with 1, goes on
// with 2 and ends with 4; nothing else. A 1 while an utterance is open ends
// that one there and begins the next; a 2 or a 4 without an open utterance
// is out of order.
bool outOfOrder(const Session& s, int audioStatus) {
    if (audioStatus == kAudioFirst) return false;
    if (audioStatus == kAudioContinue || audioStatus == kAudioLast) return !s.open;
    return true;
}

// The scripted completions after an accepted write.
void complete(Session& s, int audioStatus, const void* data, std::size_t length) {
    if (g_completion == Completion::OnSpeech) {
        hear(s);
        return;
    }
    if (audioStatus == kAudioFirst) {
        s.voice.Start(s.rate, 500);
        s.waiting.push_back({s.writes + g_afterWrites - 1, ++s.utterance, false});
    }
    if (data && length > 0) s.voice.Feed(data, length);
    // The open utterance is the newest one waiting, when it still waits.
    if (!s.waiting.empty() && s.waiting.back().index == s.utterance && s.voice.SpeechSeen())
        s.waiting.back().speech = true;
    while (!s.waiting.empty()) {
        const Result& r = s.waiting.front();
        bool due = g_completion == Completion::AtEnd ? audioStatus == kAudioLast : s.writes >= r.dueAt;
        if (!due) break;
        Result out = r;
        s.waiting.erase(s.waiting.begin());
        if (out.speech) sendResult(s, g_transcript.Next(), out.index);
    }
}

void errorText(char* buffer, const std::string& text) {
    if (buffer) CopyGbk(text, buffer, kErrorSize);
}

}  // namespace

SIM_EXPORT int AliyunLogin(const char* keyId, const char* keySecret, const char* params) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::vector<std::string> f = splitBar(params ? params : "");
    g_log.Add("AliyunLogin params=" + std::string(params ? params : ""));
    if (auto e = g_inject.Check("AliyunLogin")) return *e;
    if (!keyId || !*keyId || !keySecret || !*keySecret) return 40000001;  // invalid key
    if (g_loggedIn) return 3;                                            // already logged in
    g_window = f.size() > 2 ? static_cast<plat::HWND>(std::atoi(f[2].c_str())) : 0;
    g_16k = f.size() > 4 && f[4] == "true";
    g_loggedIn = true;
    g_transcript.Rewind();
    return 0;
}

SIM_EXPORT int AliyunLogout() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_log.Add("AliyunLogout");
    if (auto e = g_inject.Check("AliyunLogout")) return *e;
    g_loggedIn = false;
    g_sessions.clear();
    return 0;
}

SIM_EXPORT int ASRSessionBegin(const char* configFile, int* errorCode, char* sessionId) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::string config = configFile ? configFile : "";
    g_log.Add("ASRSessionBegin " + config);
    int dummy = 0;
    int& err = errorCode ? *errorCode : dummy;
    if (auto e = g_inject.Check("ASRSessionBegin")) return err = *e;
    if (!g_loggedIn) return err = 40000002;  // not logged in
    std::ifstream in(config);
    if (!in) return err = 40000003;          // configuration missing
    // "sample_rate=16000" in the configuration, else the login's choice.
    int rate = g_16k ? 16000 : 8000;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("sample_rate=", 0) == 0) rate = std::atoi(line.c_str() + 12);
    }
    Session s;
    char id[kIdSize];
    std::snprintf(id, sizeof id, "%s%013d", SORVIK_VERSION == 2 ? "sv20-" : "sv10-", g_nextSession++);
    s.id = id;
    s.rate = rate;
    s.detector.Start(rate, 500);
    g_transcript.Refresh();
    if (sessionId) CopyGbk(s.id, sessionId, kIdSize);
    g_sessions[s.id] = std::move(s);
    err = 0;
    return 0;
}

SIM_EXPORT int ASRAudioWrite(const char* sessionId, const void* data, int length, int audioStatus, int* out1,
                             int* out2, char* errorBuffer) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::string id = sessionId ? sessionId : "";
    g_log.Add("ASRAudioWrite " + id + " len=" + std::to_string(length) + " status=" + std::to_string(audioStatus));
    if (out1) *out1 = 0;
    if (out2) *out2 = 0;
    if (auto e = g_inject.Check("ASRAudioWrite")) {
        errorText(errorBuffer, "injected failure");
        return *e;
    }
    auto it = g_sessions.find(id);
    if (it == g_sessions.end()) {
        errorText(errorBuffer, "invalid session id");
        return kInvalidSession;
    }
    Session& s = it->second;
    if (outOfOrder(s, audioStatus)) {
        errorText(errorBuffer, "audio status " + std::to_string(audioStatus) + " out of order");
        return kStatusOutOfOrder;
    }
    if (audioStatus == kAudioFirst && s.open) {
        // The open utterance ends here as at its end of audio (without a
        // write of its own), and this block begins the next.
        s.detector.Finish();
        s.open = false;
        complete(s, kAudioLast, nullptr, 0);
    }
    ++s.writes;
    if (audioStatus == kAudioLast) {
        s.detector.Finish();
        s.open = false;
    } else {
        s.open = true;
        if (data && length > 0) s.detector.Feed(data, static_cast<std::size_t>(length));
    }
    complete(s, audioStatus, data, data && length > 0 ? static_cast<std::size_t>(length) : 0);
    return 0;
}

SIM_EXPORT int ASRSessionEnd(const char* sessionId, const char* hints) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)hints;
    std::string id = sessionId ? sessionId : "";
    g_log.Add("ASRSessionEnd " + id);
    if (auto e = g_inject.Check("ASRSessionEnd")) return *e;
    auto it = g_sessions.find(id);
    if (it == g_sessions.end()) return kInvalidSession;
    g_sessions.erase(it);  // results still waiting go with it
    post(3, "", id);
    return 0;
}

// Besides the common commands: "complete on speech", "complete after <n>
// writes" and "complete at end" choose when results go out.
SIM_EXPORT int SimSpeech_Control(const char* command) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::string cmd = command ? command : "";
    if (cmd == "reset") {
        g_loggedIn = false;
        g_window = 0;
        g_sessions.clear();
        g_nextSession = 1;
        g_completion = Completion::OnSpeech;
    }
    int n = 0;
    char tail[8] = {};
    if (cmd == "complete on speech" || cmd == "complete at end") {
        g_completion = cmd == "complete at end" ? Completion::AtEnd : Completion::OnSpeech;
        return 0;
    }
    if (std::sscanf(cmd.c_str(), "complete after %d %7s", &n, tail) == 2 && std::strcmp(tail, "writes") == 0 && n >= 1) {
        g_completion = Completion::AfterWrites;
        g_afterWrites = n;
        return 0;
    }
    return Control(command, g_inject, g_log, g_transcript);
}

SIM_EXPORT const char* SimSpeech_Calls() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_log.Text();
}
