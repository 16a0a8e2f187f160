// Stand-in for the iFlytek speech SDK msc.dll: login, recognition sessions
// (online dictation and offline grammar recognition), audio writes with
// endpoint and recognition statuses, results, and the grammar store that the
// session helper (libtandrel) builds into. Deterministic: what is heard comes
// from the transcript (sim_common.h); errors are injected per call.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/speech/sim_common.h"

using namespace simspeech;

namespace {

struct Session {
    std::string id;
    bool grammar = false;
    std::string grammarId;
    SpeechDetector detector;
    std::string pending;   // result text not fetched yet (GBK)
    std::string returned;  // storage of the last result handed out
    int lastStatus = 0;    // audio status of the last accepted write, 0 before the first
    bool audioEnded = false;
    bool burstDone = false;
    int pollsAfterEnd = 0; // result fetches since the end of audio
};

struct Grammar {
    std::vector<std::string> phrases;  // UTF-8, rule order
};

std::recursive_mutex g_lock;
bool g_loggedIn = false;
std::map<std::string, Session> g_sessions;
std::map<std::string, Grammar> g_grammars;
int g_nextSession = 1;
std::string g_idText;
Injector g_inject;
CallLog g_log;
Transcript g_transcript;
// When recognition reports complete once the audio has ended: -1 as soon as
// no result is pending; 0 in the end-of-audio write itself; n > 0 at the
// n-th result fetch after it (the "complete after <n>" control command).
int g_completeAfter = -1;
// Whether grammar sessions report the end of speech (the "endpoint on" and
// "endpoint off" control commands).
bool g_endpoint = true;

// An audio status the engine does not take at this point of the session:
// the first write must carry 1, later ones 2 or 4, and nothing follows 4.
bool outOfOrder(const Session& s, int audioStatus) {
    if (s.audioEnded) return true;
    if (audioStatus == 1) return s.lastStatus != 0;
    if (audioStatus == 2) return s.lastStatus == 0;
    return audioStatus != 4;
}

std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(v);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::size_t lcs(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// What the grammar engine answers for a heard line: the rule phrase that
// shares the most of its characters with the line, and how sure it is. A
// line that starts with "=" is the engine's raw answer.
std::string grammarAnswer(const std::string& grammarId, const std::string& line) {
    if (line.empty()) return {};
    if (line[0] == '=') return Utf8ToGbk(line.substr(1));
    auto g = g_grammars.find(grammarId);
    if (g == g_grammars.end()) return {};
    std::u32string heard = decode(line);
    int best = -1;
    std::string phrase;
    for (const std::string& p : g->second.phrases) {
        std::u32string q = decode(p);
        if (q.empty()) continue;
        int conf = static_cast<int>(100 * lcs(heard, q) / std::max(q.size(), heard.size()));
        if (conf > best) {
            best = conf;
            phrase = p;
        }
    }
    if (best < 0) return {};
    return Utf8ToGbk("confidence=" + std::to_string(best) + " grammar=call3 input=" + phrase);
}

void hear(Session& s) {
    for (int n = s.detector.TakeCompleted(); n > 0; --n) {
        std::string line = g_transcript.Next();
        if (s.grammar) {
            if (!s.burstDone) s.pending += grammarAnswer(s.grammarId, line);
            s.burstDone = true;
        } else {
            s.pending += Utf8ToGbk(line);
        }
    }
}

Session* find(const char* id) {
    if (!id) return nullptr;
    auto it = g_sessions.find(id);
    return it == g_sessions.end() ? nullptr : &it->second;
}

}  // namespace

SIM_EXPORT int MSPLogin(const char* user, const char* password, const char* params) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)user;
    (void)password;
    std::string appid = Param(params ? params : "", "appid");
    g_log.Add("MSPLogin appid=" + appid);
    if (auto e = g_inject.Check("MSPLogin")) return *e;
    if (appid.empty()) return 10407;  // invalid appid
    g_loggedIn = true;
    g_transcript.Rewind();
    return 0;
}

SIM_EXPORT int MSPLogout() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_log.Add("MSPLogout");
    if (auto e = g_inject.Check("MSPLogout")) return *e;
    g_loggedIn = false;
    g_sessions.clear();
    return 0;
}

SIM_EXPORT const char* QISRSessionBegin(const char* grammarList, const char* params, int* errorCode) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)grammarList;
    std::string p = params ? params : "";
    int dummy = 0;
    int& err = errorCode ? *errorCode : dummy;
    if (auto e = g_inject.Check("QISRSessionBegin")) {
        err = *e;
        return nullptr;
    }
    if (!g_loggedIn) {
        err = 10132;  // not logged in
        return nullptr;
    }
    Session s;
    s.grammar = Param(p, "engine_type") == "local";
    s.grammarId = Param(p, "local_grammar");
    int rate = std::atoi(Param(p, "sample_rate").c_str());
    int eos = std::atoi(Param(p, "vad_eos").c_str());
    if ((rate != 8000 && rate != 16000) || (s.grammar && !g_grammars.count(s.grammarId))) {
        err = 10107;  // invalid parameter value
        return nullptr;
    }
    // Dictation splits utterances itself at half a second; the grammar
    // engine ends speech after its vad_eos.
    s.detector.Start(rate, s.grammar ? eos : 500);
    char id[40];
    std::snprintf(id, sizeof id, "%s@sim%08d", s.grammar ? "asr" : "iat", g_nextSession++);
    s.id = id;
    g_transcript.Refresh();
    g_log.Add(std::string("QISRSessionBegin ") + id + " rate=" + std::to_string(rate) +
              (s.grammar ? " grammar=" + s.grammarId : std::string()));
    g_sessions[s.id] = std::move(s);
    err = 0;
    g_idText = id;
    return g_idText.c_str();
}

SIM_EXPORT int QISRAudioWrite(const char* sessionId, const void* data, unsigned int length, int audioStatus,
                              int* epStatus, int* recogStatus) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_log.Add(std::string("QISRAudioWrite ") + (sessionId ? sessionId : "") + " len=" + std::to_string(length) +
              " status=" + std::to_string(audioStatus));
    if (auto e = g_inject.Check("QISRAudioWrite")) return *e;
    Session* s = find(sessionId);
    if (!s) return 10108;  // invalid handle
    if (outOfOrder(*s, audioStatus)) return 10132;  // invalid operation
    s->lastStatus = audioStatus;
    if (audioStatus == 4) {
        s->detector.Finish();
        s->audioEnded = true;
    } else if (data && length > 0) {
        s->detector.Feed(data, length);
    }
    hear(*s);
    int ep = 0;
    if (s->detector.SpeechSeen()) ep = 1;
    if (s->grammar && s->burstDone && g_endpoint) ep = 3;
    if (epStatus) *epStatus = ep;
    int recog = !s->pending.empty() ? 0 : s->audioEnded ? 5 : 2;
    if (s->audioEnded && g_completeAfter >= 0) recog = g_completeAfter == 0 ? 5 : !s->pending.empty() ? 0 : 2;
    if (recogStatus) *recogStatus = recog;
    return 0;
}

SIM_EXPORT const char* QISRGetResult(const char* sessionId, int* resultStatus, int waitTime, int* errorCode) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)waitTime;
    int dummy = 0;
    int& err = errorCode ? *errorCode : dummy;
    Session* s = find(sessionId);
    if (!s) {
        err = 10108;
        return nullptr;
    }
    err = 0;
    s->returned = s->pending;
    s->pending.clear();
    int status = s->audioEnded ? 5 : 2;
    if (s->audioEnded && g_completeAfter >= 0) status = ++s->pollsAfterEnd >= g_completeAfter ? 5 : 2;
    if (resultStatus) *resultStatus = status;
    return s->returned.empty() ? nullptr : s->returned.c_str();
}

SIM_EXPORT int QISRSessionEnd(const char* sessionId, const char* hints) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    (void)hints;
    g_log.Add(std::string("QISRSessionEnd ") + (sessionId ? sessionId : ""));
    if (auto e = g_inject.Check("QISRSessionEnd")) return *e;
    if (!find(sessionId)) return 10108;
    g_sessions.erase(sessionId);
    return 0;
}

// The grammar store behind the session helper's BuildGrammer: a BNF text
// whose rules "<name>:phrase|phrase;" give the phrases; the id is the
// grammar's name.
SIM_EXPORT int MscSim_BuildGrammar(const char* text, int length, const char* buildPath, char* idOut, int idSize) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_loggedIn) return 10132;
    if (!text || length <= 0 || !buildPath || !*buildPath) return 10106;  // invalid parameter
    std::string bnf = GbkToUtf8(std::string(text, static_cast<std::size_t>(length)));
    if (bnf.rfind("#BNF+IAT 1.0;", 0) != 0) return 23002;  // grammar syntax
    Grammar g;
    std::string name;
    std::size_t pos = 0;
    while (pos <= bnf.size()) {
        std::size_t end = bnf.find('\n', pos);
        std::string line = Trim(bnf.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? bnf.size() + 1 : end + 1;
        if (line.rfind("!grammar ", 0) == 0) name = Trim(line.substr(9, line.find(';') - 9));
        if (line.empty() || line[0] != '<') continue;
        std::size_t colon = line.find(">:");
        if (colon == std::string::npos || line.back() != ';') return 23002;
        std::string body = line.substr(colon + 2, line.size() - colon - 3);
        if (body.find('<') != std::string::npos) continue;  // a rule of rules
        std::size_t a = 0;
        while (a <= body.size()) {
            std::size_t bar = body.find('|', a);
            std::string phrase = Trim(body.substr(a, bar == std::string::npos ? std::string::npos : bar - a));
            if (!phrase.empty()) g.phrases.push_back(phrase);
            if (bar == std::string::npos) break;
            a = bar + 1;
        }
    }
    if (name.empty() || g.phrases.empty()) return 23002;
    g_grammars[name] = std::move(g);
    g_log.Add("BuildGrammar " + name + " path=" + buildPath);
    if (idOut && idSize > 0) {
        std::size_t n = std::min(name.size(), static_cast<std::size_t>(idSize));
        std::memcpy(idOut, name.data(), n);
        if (static_cast<int>(n) < idSize) idOut[n] = '\0';
    }
    return 0;
}

SIM_EXPORT int SimSpeech_Control(const char* command) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::string cmd = command ? command : "";
    if (cmd == "reset") {
        g_loggedIn = false;
        g_sessions.clear();
        g_grammars.clear();
        g_nextSession = 1;
        g_completeAfter = -1;
        g_endpoint = true;
    }
    if (cmd == "endpoint on" || cmd == "endpoint off") {
        g_endpoint = cmd == "endpoint on";
        return 0;
    }
    int n = 0;
    if (std::sscanf(cmd.c_str(), "complete after %d", &n) == 1) {
        g_completeAfter = n;
        return 0;
    }
    return Control(command, g_inject, g_log, g_transcript);
}

SIM_EXPORT const char* SimSpeech_Calls() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return g_log.Text();
}
