/*
 * Runs sox and ffmpeg as child processes to turn sound files into 16-bit samples in memory and to
 * make test tones, then cuts and measures those samples. Reading goes through a raw file in a
 * temporary folder that is removed when the function returns. A G.729 stream first becomes a WAV
 * file and then takes the same path.
 */
#include "tests/e2e/sound_file.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>

namespace e2e {

namespace {
// Succeeds only when the program ends by itself within 20 seconds with exit code 0; a program that
// cannot be started fails here too.
bool Run(const QString& program, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = program + " " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}
bool RunSox(const QStringList& args, QString* error) { return Run("sox", args, error); }
}  // namespace

std::vector<std::int16_t> Sound::Slice(double from, double to) const {
    // Times outside the sound are moved to its nearer end; at 8000 Hz, 0.5 s is index 4000. `from`
    // must not lie after `to`.
    auto at = [&](double t) {
        return std::min(samples.size(), static_cast<size_t>(std::max(0.0, t) * rate));
    };
    return {samples.begin() + static_cast<std::ptrdiff_t>(at(from)), samples.begin() + static_cast<std::ptrdiff_t>(at(to))};
}

bool ReadSound(const QString& path, Sound& out, QString* error) {
    QTemporaryDir tmp;
    const QString raw = tmp.path() + "/s.raw";
    if (!RunSox({path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", "8000", raw}, error))
        return false;
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray b = f.readAll();
    out.rate = 8000;
    out.samples.resize(static_cast<size_t>(b.size()) / 2);
    // The raw file has no header, so its bytes are the samples, in the machine's own byte order.
    std::memcpy(out.samples.data(), b.constData(), out.samples.size() * 2);
    return true;
}

bool DecodeG729(const QString& path, Sound& out, QString* error) {
    QTemporaryDir tmp;
    const QString wav = tmp.path() + "/decoded.wav";
    return Run("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "g729", "-i", path, "-ar", "8000", "-ac", "1", wav},
               error) &&
           ReadSound(wav, out, error);
}

bool MakeTone(const QString& path, double freq, double seconds, double gain) {
    return RunSox({"-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", path, "synth",
                   QString::number(seconds), "sine", QString::number(freq), "vol", QString::number(gain)},
                  nullptr);
}

std::vector<double> Levels(const Sound& s, int windowMs) {
    std::vector<double> out;
    const size_t n = s.rate * static_cast<size_t>(windowMs) / 1000;
    // Windows do not overlap: 20 ms at 8000 Hz is 160 samples. A shorter rest at the end is left
    // out, and a window of no samples gives an empty result.
    for (size_t i = 0; n && i + n <= s.samples.size(); i += n) {
        double sum = 0;
        for (size_t k = i; k < i + n; ++k) sum += (s.samples[k] / 32768.0) * (s.samples[k] / 32768.0);
        out.push_back(std::sqrt(sum / static_cast<double>(n)));
    }
    return out;
}

}  // namespace e2e
