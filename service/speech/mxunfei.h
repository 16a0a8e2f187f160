// MXunFei: the iFlytek recognizer over msc.dll and the session helper
// tandrel.dll: login, one session per utterance for online dictation and
// for offline grammar recognition, end-of-utterance decisions, results and
// error recovery; the call-announcement grammar and the mapping of its
// results to dial-result labels.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "service/foundation/dictionary.h"

namespace MXunFei {

extern bool LoggedIn;
// The setting xfyunAppId; blank selects DefaultAppId.
extern QString xfyunAppId;
// The default AppId setting (eight hexadecimal digits). No id is built in:
// the settings provide it.
extern QString DefaultAppId;
// End-of-speech time-out of online dictation, ms (setting xfyunEOSTimeoutMs).
extern std::int32_t xfyunEOSTimeoutMs;
// Set by the grammar build; the local_grammar of offline sessions.
extern QString GrammarId;

void SetAppId(const QString& appId);
void SetDefaultAppId(const QString& appId);
void SetEosTimeoutMs(std::int32_t ms);

void InitXunFei();
void EndXunFei();
void EndXunFeiSession();
std::int32_t XunFeiRecognize(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                             QString& text);
std::int32_t XunFeiRecognizeLocal(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                                  QString& text);
QString RecognizeRecordedAudio(bool unused);
QString GrammarBuildPath();
void DeleteMscLogs();

// ---- dial-result grammar ---------------------------------------------------------
bool BuildCallStateGrammar(std::int32_t unused);
bool BuildGrammarFile(const QString& grammarText);
// "da:" + label for a recognised announcement, else the recognised phrase.
// Raises error 13 for a confidence that is not a number.
QString MapGrammarResult(const QString& text);
QString ExtractGrammarInput(const QString& text);
// The labels and their phrase texts ("|--|" between phrases), in order.
const std::vector<std::pair<QString, QString>>& DialResultTable();
// The grammar text the build writes.
QString CallStateGrammarText();
// Phrase -> label, in table order (compare mode 0); none until the grammar
// was built.
std::shared_ptr<Dictionary> PhraseMap();

// Every value above back to its start (for tests).
void ResetState();

}  // namespace MXunFei
