// Shared pieces of the speech tests: a program folder in a temporary
// directory, the virtual-time loop, the module state reset around each test,
// and audio fixtures made with sox.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/speech/masr.h"
#include "service/speech/mpcm.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_folder_test.h"

// Readable failure output for Qt texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << '"' << b.toStdString() << '"'; }
QT_END_NAMESPACE

namespace speechtest {

inline QByteArray samplesToBytes(const std::vector<std::int16_t>& s) {
    QByteArray b(static_cast<qsizetype>(s.size() * 2), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto u = static_cast<std::uint16_t>(s[i]);
        b[static_cast<qsizetype>(2 * i)] = static_cast<char>(u & 0xFF);
        b[static_cast<qsizetype>(2 * i + 1)] = static_cast<char>(u >> 8);
    }
    return b;
}

inline std::vector<std::int16_t> bytesToSamples(const QByteArray& b) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(b.size() / 2));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[static_cast<qsizetype>(2 * i)]) |
                                         (static_cast<std::uint8_t>(b[static_cast<qsizetype>(2 * i + 1)]) << 8));
    return s;
}

inline std::uint32_t le32(const QByteArray& b, int at) {
    return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8) |
           (static_cast<std::uint8_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24);
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

inline void writeAll(const QString& path, const QByteArray& bytes, bool append = false) {
    QFile f(path);
    ASSERT_TRUE(f.open(append ? QIODevice::Append : QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Runs a program from an argument list with a time limit; its output.
inline QByteArray run(const QString& program, const QStringList& args, int limitMs = 30000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(limitMs)) return {};
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return p.readAllStandardOutput();
}

// Raw 8 kHz mono 16-bit little-endian PCM made by sox from its own
// synthesis: `synth` holds the arguments after "synth", e.g.
// {"0.5", "sine", "440"}. `gain` in dB (0 for none).
inline QByteArray soxRaw(const QStringList& synth, double gainDb = 0) {
    QStringList args{"-n", "-t", "raw", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-",
                     "synth"};
    args << synth;
    if (gainDb != 0) args << "gain" << QString::number(gainDb);
    return run("sox", args);
}

// Raw 8 kHz PCM of espeak-ng speaking `text` (English voice).
inline QByteArray espeakRaw(const QString& text, const QString& dir) {
    QString wav = dir + "/espeak-tmp.wav";
    run("espeak-ng", {"-w", wav, "-s", "150", text});
    QByteArray raw = run("sox", {wav, "-t", "raw", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-"});
    QFile::remove(wav);
    return raw;
}

// Base fixture: program folder, log file and the virtual-time loop, with the
// speech modules' state reset too.
class SpeechTest : public ProgramFolderTest {
protected:
    void SetUp() override {
        ProgramFolderTest::SetUp();
        mASR::ResetState();
        mPCM::ResetState();
        UseTestLog();
    }
    void TearDown() override {
        MFile::CloseAllFiles();
        mASR::ResetState();
        mPCM::ResetState();
        ProgramFolderTest::TearDown();
    }

    // The log lines written so far, without stamp and revision.
    QStringList logLines() const { return LogLineTexts(); }
};

}  // namespace speechtest
