// Stand-in for the session helper tandrel.dll: session begin, result pieces
// into a caller's fixed buffer, and grammar building, over libmsc.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/speech/sim_common.h"

using namespace simspeech;

extern "C" {
const char* QISRSessionBegin(const char* grammarList, const char* params, int* errorCode);
const char* QISRGetResult(const char* sessionId, int* resultStatus, int waitTime, int* errorCode);
int MscSim_BuildGrammar(const char* text, int length, const char* buildPath, char* idOut, int idSize);
}

namespace {

constexpr std::size_t kSessionIdSize = 50;  // the caller's id buffer
constexpr std::size_t kResultSize = 100;    // the caller's result buffer
constexpr int kGrammarIdSize = 32;

// Guards all the state below and stays held during the calls into libmsc. It is not recursive, so
// no exported function here may call another.
std::mutex g_lock;
std::map<std::string, std::string> g_leftover;  // result text not yet handed out
Injector g_inject;
CallLog g_log;
// Control needs a transcript, but nothing here reads this one: "script" returns 0 without changing
// any result.
Transcript g_unused;

}  // namespace

SIM_EXPORT int XFSessionBegin(const char* grammarList, const char* params, int* errorCode, char* sessionId) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_log.Add(std::string("XFSessionBegin ") + (params ? params : ""));
    int dummy = 0;
    int& err = errorCode ? *errorCode : dummy;
    // An injected failure returns before libmsc is called, so no session is begun.
    if (auto e = g_inject.Check("XFSessionBegin")) {
        err = *e;
        return *e;
    }
    const char* id = QISRSessionBegin(grammarList, params, &err);
    if (!id) return err;
    if (sessionId) CopyGbk(id, sessionId, kSessionIdSize);
    // Text left under the same id by an earlier session must not come out as this one's.
    g_leftover.erase(id);
    return 0;
}

// Hands a result out in pieces that fit the caller's buffer, and asks libmsc for more only once
// the last text is used up, which keeps the order. 250 ASCII bytes go out as 99, 99 and 52.
SIM_EXPORT int XFGetResult(const char* sessionId, int* resultStatus, int waitTime, int* errorCode, char* result) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_log.Add(std::string("XFGetResult ") + (sessionId ? sessionId : ""));
    int dummy = 0;
    int& err = errorCode ? *errorCode : dummy;
    if (auto e = g_inject.Check("XFGetResult")) {
        err = *e;
        return *e;
    }
    std::string id = sessionId ? sessionId : "";
    std::string& left = g_leftover[id];
    int status = resultStatus ? *resultStatus : 2;
    if (left.empty()) {
        const char* piece = QISRGetResult(sessionId, &status, waitTime, &err);
        if (err != 0) {
            // The lookup above created the entry if there was none. left refers into it and must
            // not be used after this.
            g_leftover.erase(id);
            return err;
        }
        if (piece) left = piece;
    }
    // A null result buffer takes 0 bytes, so the text stays for the next call.
    std::size_t n = CopyGbk(left, result, kResultSize);
    left.erase(0, n);
    if (!left.empty()) status = 0;  // more of this result waits
    if (resultStatus) *resultStatus = status;
    return 0;
}

SIM_EXPORT int BuildGrammer(const char* grammar, int grammarLength, const char* buildPath, int pathLength,
                            char* grammarId, int reserved) {
    std::lock_guard<std::mutex> lock(g_lock);
    (void)pathLength;
    (void)reserved;
    g_log.Add(std::string("BuildGrammer ") + (buildPath ? buildPath : ""));
    if (auto e = g_inject.Check("BuildGrammer")) return *e;
    return MscSim_BuildGrammar(grammar, grammarLength, buildPath, grammarId, kGrammarIdSize);
}

SIM_EXPORT int SimSpeech_Control(const char* command) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Only the leftovers are cleared here; the command still goes on to Control, which resets the
    // injector and the log.
    if (command && std::strcmp(command, "reset") == 0) g_leftover.clear();
    return Control(command, g_inject, g_log, g_unused);
}

SIM_EXPORT const char* SimSpeech_Calls() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_log.Text();
}
