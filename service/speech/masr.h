// mASR: runs one recognition over one audio file that may still be growing.
// It opens the file and a work folder beside it, reads 3200-byte chunks at
// the offset the recognizers have consumed, filters and upsamples them, keeps
// filtered copies and speech segments, and hands each chunk to the selected
// recognizer. It owns the state the recognizers share and the "-asr.log".
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "service/speech/mpcm.h"

namespace mASR {

// Values of MMain::AsrEngine.
enum AsrEngineType : std::int32_t {
    AsrXunfeiOnline = 0,
    AsrAliyun = 1,
    AsrSystemLocal = -1,
    AsrXunfeiGrammar = -2,
};

// What a recognizer returns for a chunk.
enum AsrResult : std::int32_t {
    AsrResultFinal = 1,
    AsrResultMore = 0,
    AsrResultFailed = -1,
};

// Codes of the "-asr.log" entries.
enum AsrLogCode : int {
    AsrLogStart = 0,
    AsrLogBegin = 1,
    AsrLogPartial = 2,
    AsrLogEnd = 3,
    AsrLogFinish = 4,
    AsrLogFinal = 5,
    AsrLogSegment = 6,
    AsrLogInfo = -1,
    AsrLogError = -9,
};

constexpr std::int32_t kChunkBytes = 3200;

// ---- module state of the one recognition that runs ----------------------------
extern QString AsrSourceFile;
extern int SourceHandle;
extern int AsrLogHandle;
extern int FineHandle;
extern int FineSsHandle;
extern int SegmentHandle;
extern QString WorkFolder;   // ends with "/"
extern QString FilePrefix;   // work folder + the source's base name
extern QString FinePath;
extern QString SegmentPath;
extern std::int32_t SegmentStart;
extern std::int32_t ReadOffset;
// Where in the source the chunks copied into the fine records end: a chunk
// read again (no recognizer took it) is handed out again but not copied again.
extern std::int32_t CopiedTo;
extern std::int32_t ReadErrorCount;
extern mPCM::WavHeader StoredHeader;

// Shared with the recognizers.
extern QString AsrSessionId;
extern bool UtteranceActive;
extern std::int32_t TrailingSilenceStart;

// Switches (all off at start).
extern bool removeNoise;
extern bool Upsample16k;
extern bool asrSilenceSkip;
extern bool saveFineRecord;
extern bool saveSplitFineRecord;
extern bool OfflineGrammarMode;

// Values of the offline engines: noise switch, skip switch and end-of-speech
// time-out. The settings write them (on, on, 200 ms); off, off and 0 before.
extern bool LocalRemoveNoise;
extern bool LocalSilenceSkip;
extern std::int32_t LocalEosTimeoutMs;
// The setting useSystemLocalASR: the local choice means no engine at all.
extern bool useSystemLocalASR;

// Setters for the settings code.
void SetRemoveNoise(bool on);
void SetAsrSilenceSkip(bool on);
void SetSaveFineRecord(bool on);
void SetSaveSplitFineRecord(bool on);
void SetUseSystemLocalASR(bool on);
void SetLocalEngineValues(bool removeNoiseOn, bool silenceSkipOn, std::int32_t eosTimeoutMs);

// ---- operations ---------------------------------------------------------------
// Opens the recognition of AsrSourceFile; throws MFile::FileError when the
// source cannot be opened.
void OpenRecordHandle();
void CloseRecordHandle();
// 0 a chunk is in `bytes`, 1 end of data, -1 error.
std::int32_t ReadRecordChunk(bool& silent, std::int32_t& length, QByteArray& bytes, bool waitForFull);
// Hands the chunk to the recognizer of MMain::AsrEngine.
std::int32_t RecognizeChunk(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                            QString& text);
using ChunkRecognizer = std::int32_t (*)(bool silent, std::int32_t length, const QByteArray& bytes,
                                         std::int32_t unused, QString& text);
// One step of a recognition loop: reads the next chunk of the open recording
// and hands it to `recognize`, whose result lands in `result` and text in
// `text`. False when there was no chunk (end of data or a read error).
bool RecognizeNextChunk(std::int32_t& result, QString& text, ChunkRecognizer recognize = RecognizeChunk);
void InitRecognizers();
void ShutdownRecognizers();
// Whether the recognizer of the engine kind is logged in, so that it takes
// the chunks it is given (kind -1 has none and takes none).
bool RecognizerLoggedIn();
void EnterLocalEngineMode();
void LeaveLocalEngineMode();
void AsrLog(const QString& text, int code);
void AsrLogAndTrace(const QString& text, bool isError);

// 1 processed, 0 nothing to do (copy or empty), -1 the filter judged silence.
std::int32_t FilterAndUpsample(std::int32_t length, const QByteArray& input, QByteArray& output, bool firstChunk,
                               bool noise, bool upsample);
void Upsample(const std::vector<std::int16_t>& input, std::vector<std::int16_t>& output);

// Header length of the recording kind in use: 46 SIP, 58 none, else 80.
std::int32_t HeaderLength();

// Every value above back to its start (for tests).
void ResetState();

}  // namespace mASR
