/*
 * Reads a recording in 3200-byte chunks, prepares the audio for a recognizer and keeps copies of
 * what was prepared. OpenRecordHandle has to run first, with AsrSourceFile set; it makes the work
 * folder and zeroes the read position. ReadRecordChunk then reads at ReadOffset, drops the header
 * from the first chunk, passes the audio through FilterAndUpsample and writes the fine and segment
 * files. It does not move past the audio it returns: the recognizer adds the consumed length to
 * ReadOffset, and a chunk not consumed is read again. CloseRecordHandle closes whatever is still
 * open.
 */
#include "service/speech/masr.h"

#include <QFileInfo>
#include <cmath>
#include <exception>

#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace mASR {

QString AsrSourceFile;
// For this and the other handles 0 means not open; writeTo and AsrLog then skip their work, so
// callers need no check of their own.
int SourceHandle = 0;
int AsrLogHandle = 0;
int FineHandle = 0;
int FineSsHandle = 0;
int SegmentHandle = 0;
QString WorkFolder;
QString FilePrefix;
QString FinePath;
QString SegmentPath;
std::int32_t SegmentStart = 0;
// Byte position in the source, header included. The value 0 marks the first chunk, which is read
// together with its header.
std::int32_t ReadOffset = 0;
std::int32_t CopiedTo = 0;
std::int32_t ReadErrorCount = 0;
mPCM::WavHeader StoredHeader;

QString AsrSessionId;
bool UtteranceActive = false;
// Tick at which the current pause began, or 0 when no pause is running.
std::int32_t TrailingSilenceStart = 0;

bool removeNoise = false;
bool Upsample16k = false;
bool asrSilenceSkip = false;
bool saveFineRecord = false;
bool saveSplitFineRecord = false;
bool OfflineGrammarMode = false;

bool LocalRemoveNoise = false;
bool LocalSilenceSkip = false;
std::int32_t LocalEosTimeoutMs = 0;
bool useSystemLocalASR = false;

namespace {

std::int32_t g_logClock = 0;      // tick at which the -asr.log clock started
bool g_tracedSilent = false;      // last traced silent flag
bool g_tracedUtterance = false;   // last traced utterance flag

// Zeroing the number makes a second close harmless, which lets CloseRecordHandle run when some
// files were never opened.
void closeTracked(int& number) {
    if (number != 0) MFile::CloseFile(number);
    number = 0;
}

// Reads little-endian 16-bit samples, so the bytes 34 12 (hex) give 0x1234. The count is limited
// to what the array really holds, an odd last byte is dropped (5 bytes give 2 samples), and a
// negative length gives none.
std::vector<std::int16_t> toSamples(const QByteArray& bytes, std::int32_t length) {
    std::int32_t n = length / 2;
    if (n > bytes.size() / 2) n = static_cast<std::int32_t>(bytes.size() / 2);
    std::vector<std::int16_t> s(static_cast<std::size_t>(n < 0 ? 0 : n));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    return s;
}

// The reverse of toSamples, low byte first: the sample -2 becomes FE FF (hex).
QByteArray toBytes(const std::vector<std::int16_t>& s) {
    QByteArray b(static_cast<qsizetype>(s.size() * 2), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto u = static_cast<std::uint16_t>(s[i]);
        b[static_cast<qsizetype>(2 * i)] = static_cast<char>(u & 0xFF);
        b[static_cast<qsizetype>(2 * i + 1)] = static_cast<char>(u >> 8);
    }
    return b;
}

void writeTo(int number, const QString& path, const QByteArray& bytes) {
    if (number > 0) MFile::WriteBytes(path, bytes, number);
}

}  // namespace

void SetRemoveNoise(bool on) { removeNoise = on; }
void SetAsrSilenceSkip(bool on) { asrSilenceSkip = on; }
void SetSaveFineRecord(bool on) { saveFineRecord = on; }
void SetSaveSplitFineRecord(bool on) { saveSplitFineRecord = on; }
void SetUseSystemLocalASR(bool on) { useSystemLocalASR = on; }
// These values are only stored here; EnterLocalEngineMode copies them into the working switches.
void SetLocalEngineValues(bool removeNoiseOn, bool silenceSkipOn, std::int32_t eosTimeoutMs) {
    LocalRemoveNoise = removeNoiseOn;
    LocalSilenceSkip = silenceSkipOn;
    LocalEosTimeoutMs = eosTimeoutMs;
}

// The device kind is tested before the engine, so a SIP recording has 46 bytes whichever engine is
// selected.
std::int32_t HeaderLength() {
    if (MMain::DeviceKind == 4) return 46;            // SIP recordings
    if (MMain::AsrEngine == AsrSystemLocal) return 58;
    return 80;                                        // voice-box recordings
}

// Overwrites the handles without closing old ones, so CloseRecordHandle must come between two
// recognitions. Both checks on the source come before a folder or file is created.
void OpenRecordHandle() {
    MMain::LogDebug("Enter OpenRecordHandle");
    // A source that is not there is an error; it is never created by reading.
    if (AsrSourceFile.isEmpty()) throw MFile::FileError(75, "Path/File access error");
    if (!QFileInfo(AsrSourceFile).isFile()) throw MFile::FileError(53, "File not found");
    SourceHandle = MFile::OpenFile(AsrSourceFile, 1);

    QString base = MFile::GetBaseName(AsrSourceFile);
    // The tick in the folder name keeps the output of separate runs over one recording apart.
    WorkFolder = MFile::GetFolderPath(AsrSourceFile) + base + '-' + QString::number(MMain::GetTimeMs()) + '/';
    if (!MFile::IsFolder(WorkFolder)) MFile::CreatePrivateFolderTree(WorkFolder);
    FilePrefix = WorkFolder + base;

    QString log = FilePrefix + "-asr.log";
    // Log entries are appended, so a log left under the same name would otherwise mix with the new
    // one.
    if (QFileInfo::exists(log)) MFile::KillFile(log);
    AsrLogHandle = MFile::OpenFile(log, 0);

    if (saveFineRecord) {
        QString fine = FilePrefix + "-fine.pcm";
        if (QFileInfo::exists(fine)) MFile::KillFile(fine);
        FineHandle = MFile::OpenFile(fine, 1);
        FinePath = fine;
        if (asrSilenceSkip) FineSsHandle = MFile::OpenFile(FilePrefix + "-fine-ss.pcm", 1);
    }
    // ReadOffset must be 0 here, or ReadRecordChunk would not treat its first read as the one that
    // carries the header.
    ReadOffset = 0;
    CopiedTo = 0;
    ReadErrorCount = 0;
    MMain::LogDebug("Leave OpenRecordHandle");
}

void CloseRecordHandle() {
    MMain::LogDebug("Enter CloseRecordHandle");
    closeTracked(SourceHandle);
    closeTracked(AsrLogHandle);
    closeTracked(FineHandle);
    closeTracked(FineSsHandle);
    // A segment that no recognizer closed (recognition stopped inside an
    // utterance, or segments not kept) is closed with its recognition.
    closeTracked(SegmentHandle);
    FinePath.clear();
    ReadOffset = 0;
    CopiedTo = 0;
    MMain::LogDebug("Leave CloseRecordHandle");
}

// Reads at ReadOffset and returns the prepared audio. On return length counts source bytes, not
// the size of bytes: with upsampling 3200 source bytes arrive as 6400. Recognizers rely on this
// when they advance ReadOffset.
std::int32_t ReadRecordChunk(bool& silent, std::int32_t& length, QByteArray& bytes, bool waitForFull) {
    try {
        mPCM::SetDefaultPowerThresholds();
        const std::int32_t header = HeaderLength();
        const bool first = ReadOffset == 0;
        length = kChunkBytes;
        if (first) {
            AsrLog("START", AsrLogStart);
            // The first read asks for the header as well, 3280 bytes with an 80-byte header, so
            // that a full 3200 bytes of audio remain after it is cut off.
            length += header;
        }
        QByteArray buffer;
        int count = length;
        int r = MFile::ReadChunk(AsrSourceFile, ReadOffset, count, buffer, SourceHandle, waitForFull);
        if (r < 0) throw MFile::FileError(75, "Path/File access error");  // a failed read is an error
        length = count;
        const bool endOfData = r == 1;
        if (endOfData) {
            // With waitForFull a remainder at the end is not handed out; the caller just gets 1.
            if (waitForFull) return 1;
            if (length <= 0) {
                SourceHandle = 0;  // the reader closed the source at its end
                length = 0;
                return 1;
            }
        }
        if (first) {
            buffer = buffer.size() > header ? buffer.mid(header) : QByteArray();
            length = length > header ? length - header : 0;
            // From here on the offset is no longer 0, so a repeat of this chunk starts at the
            // audio and has no header to remove.
            ReadOffset = header;
        }
        if (length == 0) return endOfData ? 1 : 0;

        QByteArray out;
        std::int32_t f = FilterAndUpsample(length, buffer, out, first, removeNoise, Upsample16k);
        bytes = out;
        // The first chunk counts as silent whatever the filter says. Later ones can be silent only
        // with removeNoise on, because FilterAndUpsample gives -1 in no other case.
        silent = first ? true : f == -1;
        const std::int32_t result = endOfData ? 1 : 0;
        if (!saveFineRecord) return result;
        // A chunk no recognizer took comes again: it is in the copies already.
        if (ReadOffset < CopiedTo) return result;
        // With an 80-byte header the first chunk sets this to 3280. A repeat at offset 80 is below
        // that and is not copied, while the next chunk at 3280 is.
        CopiedTo = ReadOffset + length;

        if (first) {
            qint64 sourceLength = QFileInfo(AsrSourceFile).size();
            qint64 data = sourceLength - header;
            // Each source sample becomes two, so 32000 bytes of audio are announced as 64000 at 16
            // kHz.
            if (Upsample16k) data *= 2;
            StoredHeader = mPCM::MakeWavHeader(Upsample16k ? 16000 : 8000, static_cast<std::int32_t>(data));
            QByteArray head = StoredHeader.ToBytes() + bytes;
            writeTo(FineHandle, FinePath, head);
            if (asrSilenceSkip) writeTo(FineSsHandle, FilePrefix + "-fine-ss.pcm", head);
            return result;
        }
        writeTo(FineHandle, FinePath, bytes);
        if (!asrSilenceSkip) return result;

        // Traced only when one of the two flags changes, not for each chunk.
        if (silent != g_tracedSilent || UtteranceActive != g_tracedUtterance) {
            modTrace::Trace({"silence", silent, "asring", UtteranceActive});
            g_tracedSilent = silent;
            g_tracedUtterance = UtteranceActive;
        }
        // UtteranceActive still shows the state before this chunk, since the recognizer sets it
        // after the read. The first voiced chunk outside an utterance therefore starts a new
        // segment file, named by its tick.
        if (!UtteranceActive && !silent) {
            closeTracked(SegmentHandle);  // a segment nobody closed ends here
            SegmentStart = MMain::GetTimeMs();
            SegmentPath = WorkFolder + QString::number(SegmentStart) + "-ss.pcm";
            SegmentHandle = MFile::OpenFile(SegmentPath, 1);
            writeTo(SegmentHandle, SegmentPath, StoredHeader.ToBytes());
        }
        // Silent chunks are left out of the skip copy and the segment, though the full fine record
        // above has them.
        if (silent || !saveSplitFineRecord) return result;
        writeTo(FineSsHandle, FilePrefix + "-fine-ss.pcm", bytes);
        writeTo(SegmentHandle, SegmentPath, bytes);
        return result;
    } catch (const MFile::FileError& e) {
        // The failure is counted and reported as -1, not thrown on, so a reading loop needs no
        // handler for it.
        ++ReadErrorCount;
        modTrace::Trace(QString::fromUtf8("录音文件流读取出错:") + QString::number(e.number) +
                        ", total_buf_len:" + QString::number(ReadOffset));
        return -1;
    } catch (const std::exception&) {
        ++ReadErrorCount;
        modTrace::Trace(QString::fromUtf8("录音文件流读取出错:") + QString::number(5) +
                        ", total_buf_len:" + QString::number(ReadOffset));
        return -1;
    }
}

// Filters first and upsamples afterwards, so the filter works on samples at the source rate. For a
// length of 0 or less output is left untouched.
std::int32_t FilterAndUpsample(std::int32_t length, const QByteArray& input, QByteArray& output, bool firstChunk,
                               bool noise, bool upsample) {
    if (length <= 0) return 0;
    // With both switches off the bytes are copied without conversion, and the result 0 makes the
    // caller treat the chunk as not silent.
    if (!noise && !upsample) {
        output = input.left(length);
        return 0;
    }
    std::vector<std::int16_t> samples = toSamples(input, length);
    std::vector<std::int16_t> processed;
    bool judgedSilent = false;
    if (noise) {
        judgedSilent = mPCM::FilterFrame(samples, processed, firstChunk) == -1;
    } else {
        processed = samples;
    }
    if (upsample) {
        std::vector<std::int16_t> doubled;
        Upsample(processed, doubled);
        processed.swap(doubled);
    }
    output = toBytes(processed);
    // The silence verdict takes precedence over 1, but output is filled in both cases.
    return judgedSilent ? -1 : 1;
}

// Doubles the rate by putting the mean of two neighbours between them: 100, 201 becomes 100, 150,
// 201, 201, as 150.5 rounds to the even number in the default rounding mode. Input and output must
// be different vectors, because output is overwritten before input is read.
void Upsample(const std::vector<std::int16_t>& input, std::vector<std::int16_t>& output) {
    const std::size_t n = input.size();
    output.assign(2 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        output[2 * i] = input[i];
        if (i + 1 < n) {
            double mean = (static_cast<double>(input[i]) + static_cast<double>(input[i + 1])) / 2.0;
            output[2 * i + 1] = static_cast<std::int16_t>(std::nearbyint(mean));
        } else {
            // The last odd sample repeats the last input sample instead of
            // leaving a zero in every chunk.
            output[2 * i + 1] = input[i];
        }
    }
}

// Writes seconds since the clock start, code and text, separated by semicolons. An entry made 2500
// ms after the start carries 2.5 seconds; the start code itself resets the clock first.
void AsrLog(const QString& text, int code) {
    if (AsrLogHandle == 0) return;
    if (code == AsrLogStart) g_logClock = MMain::GetTimeMs();
    double seconds = static_cast<double>(MMain::GetTimeMs() - g_logClock) / 1000.0;
    QString entry = mPCM::FormatSeconds(seconds) + ';' + QString::number(code) + ';' + text + "\r\n";
    MFile::AppendLine(QString(), entry, AsrLogHandle);
}

// The message is shown even when no log is open.
void AsrLogAndTrace(const QString& text, bool isError) {
    AsrLog(text, isError ? AsrLogError : AsrLogInfo);
    MMain::ShowMessage(text);
}

// Handles are set to 0 without closing their files, so CloseRecordHandle has to run before this if
// a recording is open.
void ResetState() {
    AsrSourceFile.clear();
    SourceHandle = AsrLogHandle = FineHandle = FineSsHandle = SegmentHandle = 0;
    WorkFolder.clear();
    FilePrefix.clear();
    FinePath.clear();
    SegmentPath.clear();
    SegmentStart = 0;
    ReadOffset = 0;
    CopiedTo = 0;
    ReadErrorCount = 0;
    StoredHeader = {};
    AsrSessionId.clear();
    UtteranceActive = false;
    TrailingSilenceStart = 0;
    removeNoise = Upsample16k = asrSilenceSkip = saveFineRecord = saveSplitFineRecord = false;
    OfflineGrammarMode = false;
    LocalRemoveNoise = LocalSilenceSkip = false;
    LocalEosTimeoutMs = 0;
    useSystemLocalASR = false;
    g_logClock = 0;
    g_tracedSilent = g_tracedUtterance = false;
}

}  // namespace mASR
