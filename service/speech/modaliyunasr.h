// modAliyunASR: the cloud recognizer over sorvik.dll (interface 1.0) or
// sorvik20.dll (2.0): login, sessions, streaming of the dispatcher's chunks,
// utterance ends after trailing silence, finishing an utterance and parsing
// result JSON. cAliyunASR receives the library's result message 3053 on a
// hooked window.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "platform/core/winmsg.h"

namespace modAliyunASR {

constexpr std::uint32_t AsrEventMessage = 3053;
constexpr int kAsrEventRecordSize = 2328;

extern bool LoggedIn;
// Settings (Part of the settings code): key pair, waits, automatic sessions.
extern QString aliyunKeyID;
extern QString aliyunKeySecret;
extern bool aliWaitFinish;
extern std::int32_t aliMinWaitMs;
extern std::int32_t aliMaxWaitMs;
extern bool aliyunAutoSession;
// The default key pairs (1.0 when no key id is configured, and the one 2.0
// always uses). No keys are built in: the settings provide them.
extern QString DefaultKeyID;
extern QString DefaultKeySecret;
extern QString DefaultKeyID20;
extern QString DefaultKeySecret20;
// The recording the self test recognises (the setting aliyunSelfTestFile).
extern QString SelfTestFile;

void SetKeyPair(const QString& keyId, const QString& keySecret);
void SetKeyId(const QString& keyId);
void SetKeySecret(const QString& keySecret);
void SetDefaultKeyPair(const QString& keyId, const QString& keySecret);
void SetDefaultKeyPair20(const QString& keyId, const QString& keySecret);
void SetWaits(bool waitFinish, std::int32_t minWaitMs, std::int32_t maxWaitMs);
void SetAutoSession(bool on);
void SetUseAli20(bool on);

// "2.0" or "1.0" by MMain::UseAli20.
QString VersionWord();
// The login parameter text: wait|min wait|window|log path|16k.
QString AliyunParamText();

bool InitAliyunEngine();
void CloseAliyunEngine();
void EndAliyunSession();
std::int32_t AliyunWriteAudio(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                              QString& text);
void AliyunSessionDone(bool hasText, const QString& text);
QString ParseAliyunResult(const QString& json, bool& final);
plat::LRESULT AliyunWndProc(const plat::Msg& msg);
void AliyunSelfTest();

void ResetState();

}  // namespace modAliyunASR

// Receives the cloud library's results on a window it hooks.
class cAliyunASR {
public:
    cAliyunASR();
    ~cAliyunASR();
    cAliyunASR(const cAliyunASR&) = delete;
    cAliyunASR& operator=(const cAliyunASR&) = delete;

    void Init(plat::HWND hwnd);
    void ShutDown();
    plat::LRESULT WinProc(const plat::Msg& msg);

    plat::HWND HookedHwnd = 0;
    std::function<void(const QString& text, const QString& id)> OnResult;
    std::function<void(const QString& text)> OnError;
    std::function<void(const QString& text)> OnClosed;

    // The instance Init registered, or none.
    static cAliyunASR* Registered();

private:
    void hook(plat::HWND hwnd);
    void unhook();
    plat::Hook previous_;
    bool active_ = false;
};
