// Stand-in for the cloud-recognition helper: sorvik.dll (interface 1.0) or,
// built with SORVIK_VERSION=2, sorvik20.dll (interface 2.0). Login, sessions
// that carry one utterance after another, audio writes, and results posted
// to the window named at login as message 3053 with the 2328-byte event
// record. Nothing leaves the process: what is heard comes from the
// transcript (sim_common.h).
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

struct Session {
    std::string id;
    SpeechDetector detector;
    int utterance = 0;     // results posted so far
    bool streaming = false;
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

// A burst was heard: its text goes out as a change and then as the result.
void hear(Session& s) {
    for (int n = s.detector.TakeCompleted(); n > 0; --n) {
        std::string line = g_transcript.Next();
        ++s.utterance;
        char task[24];
        std::snprintf(task, sizeof task, "-task%015d", s.utterance);
        std::string id = s.id + task;  // 19 + 20 characters
        if (line.size() > 3) post(0, resultJson(line.substr(0, line.size() / 2), false, s.utterance), id);
        post(1, resultJson(line, true, s.utterance), id);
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
        return 40000004;
    }
    Session& s = it->second;
    if (audioStatus == 4) {
        s.detector.Finish();
        s.streaming = false;
    } else {
        s.streaming = true;
        if (data && length > 0) s.detector.Feed(data, static_cast<std::size_t>(length));
    }
    hear(s);
    return 0;
}

SIM_EXPORT int ASRSessionEnd(const char* sessionId, const char* hints) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)hints;
    std::string id = sessionId ? sessionId : "";
    g_log.Add("ASRSessionEnd " + id);
    if (auto e = g_inject.Check("ASRSessionEnd")) return *e;
    auto it = g_sessions.find(id);
    if (it == g_sessions.end()) return 40000004;
    g_sessions.erase(it);
    post(3, "", id);
    return 0;
}

SIM_EXPORT int SimSpeech_Control(const char* command) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (command && std::strcmp(command, "reset") == 0) {
        g_loggedIn = false;
        g_window = 0;
        g_sessions.clear();
        g_nextSession = 1;
    }
    return Control(command, g_inject, g_log, g_transcript);
}

SIM_EXPORT const char* SimSpeech_Calls() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_log.Text();
}
