#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Half a second of a 440 Hz tone as Ogg Vorbis at 44.1 kHz stereo, made by ffmpeg.
void MakeOgg(const QString& path) {
    QProcess p;
    p.start("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=0.5", "-ac", "2", "-c:a", "libvorbis", path});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

class Convert : public ::testing::Test {
protected:
    QTemporaryDir program, recordings;
    plat::VirtualLoop loop;
    void SetUp() override {
        if (!QFile::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        plat::SetLoop(&loop);
        plat::SetProgramFolderForTests(program.path());
        // The program folder's converter is a link to the system's.
        ASSERT_TRUE(QFile::link("/usr/bin/ffmpeg", program.filePath("ffmpeg")));
    }
    void TearDown() override {
        plat::SetProgramFolderForTests({});
        plat::SetLoop(nullptr);
    }
};

TEST_F(Convert, OggBesideTheRecordingBecomesRawPcm) {
    // Paths with blanks and quotes reach the converter unchanged.
    const QString folder = recordings.filePath("r dir/it's \"x\"");
    QDir().mkpath(folder);
    MakeOgg(folder + "/a.ogg");
    QFile old(folder + "/a.pcm");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(100000, 'x'));  // an old result is deleted first
    old.close();

    const QString got = MMain::ConvertOggToPcm(folder + "/a.wav");
    EXPECT_EQ(got, folder + "/a.pcm");
    const QByteArray pcm = ReadAll(got);
    // 0.5 s of 8000 Hz mono 16-bit samples, no header.
    EXPECT_NEAR(pcm.size(), 8000, 400);
    EXPECT_EQ(pcm.size() % 2, 0);
    EXPECT_NE(pcm.left(4), QByteArray("RIFF"));
    int loud = 0;
    for (int i = 0; i + 1 < pcm.size(); i += 2) {
        auto s = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8));
        if (s > 1500 || s < -1500) ++loud;
    }
    EXPECT_GT(loud, 1000);  // the tone, not silence
}

TEST_F(Convert, ExtensionOfTheGivenPathDoesNotMatter) {
    MakeOgg(recordings.filePath("b.ogg"));
    for (const char* name : {"b.wav", "b.mp3", "b"}) {
        const QString got = MMain::ConvertOggToPcm(recordings.filePath(name));
        EXPECT_EQ(got, recordings.filePath("b.pcm")) << name;
        EXPECT_GT(QFileInfo(got).size(), 7000) << name;
    }
}

TEST_F(Convert, WithoutConverterOrInputThePathComesBackAndNoFileIsLeft) {
    QFile old(recordings.filePath("c.pcm"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("stale");
    old.close();
    // No Ogg file: the converter fails.
    EXPECT_EQ(MMain::ConvertOggToPcm(recordings.filePath("c.wav")), recordings.filePath("c.pcm"));
    EXPECT_FALSE(QFile::exists(recordings.filePath("c.pcm")));
    // No converter in the program folder.
    MakeOgg(recordings.filePath("c.ogg"));
    QFile::remove(program.filePath("ffmpeg"));
    EXPECT_EQ(MMain::ConvertOggToPcm(recordings.filePath("c.wav")), recordings.filePath("c.pcm"));
    EXPECT_FALSE(QFile::exists(recordings.filePath("c.pcm")));
}

}  // namespace
