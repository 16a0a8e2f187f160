// File names from a client against the built service with the simulated
// voice box: a FIFO named like a WAV file and a 1 GiB sparse WAV file are
// played while a second client's heartbeats go on being answered at once,
// and the service does not take the file's size in memory. And the folders
// and files the service makes for its logs and recordings are its user's.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "tests/e2e/heartbeats.h"
#include "tests/e2e/service_harness.h"
#include "tests/support/hostile_files.h"

namespace {

using e2e::Client;

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

class PlayFilesE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    Client a, b;  // a plays; b only sends heartbeats
    QTemporaryDir files;

    void SetUp() override {
        ASSERT_TRUE(files.isValid());
        ::umask(022);  // what would leave new files readable by all
        ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
        ASSERT_TRUE(a.Connect(port));
        ASSERT_TRUE(b.Connect(port));
        a.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
        ASSERT_EQ(a.Next(), QByteArray(R"({"type":4,"id":1, "code":200, "body":{}})"));
        ASSERT_TRUE(WaitFor(a, R"("state":7, )").contains(R"("success":true)"))
            << service.Log().toStdString();
        ASSERT_FALSE(WaitFor(a, R"("state":2, "number":"")").isEmpty()) << service.Log().toStdString();
    }

    // The next packet of `c` that holds `text` (others passed over); empty
    // after 10 s without one.
    static QByteArray WaitFor(Client& c, const QByteArray& text) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QByteArray p = c.Next(10000 - static_cast<int>(t.elapsed()));
            if (p.isEmpty()) break;
            if (p.contains(text)) return p;
        }
        return {};
    }

    void Play(const QString& path, int id) {
        a.Send(QStringLiteral(R"({"t":4,"r":"play","i":%1,"b":{"file":"%2","online":false}})").arg(id).arg(path));
    }
};

TEST_F(PlayFilesE2E, AFifoNamedLikeAWavFileIsAMissingFile) {
    const QString path = files.path() + "/x.wav";
    hostile::Fifo fifo(path.toStdString());
    ASSERT_TRUE(fifo.Made());
    Play(path, 2);
    const e2e::Heartbeats h = e2e::SendHeartbeats(b, 1000);
    EXPECT_TRUE(fifo.Release()) << "the service was caught opening the FIFO";
    e2e::ExpectAnswered(h);
    EXPECT_TRUE(service.WaitLog("play error! file not exists:" + path)) << service.Log().toStdString();
}

TEST_F(PlayFilesE2E, AGibibyteWavFileIsStreamed) {
    const QString big = files.path() + "/big.wav";
    ASSERT_TRUE(hostile::MakeSparseWav(big.toStdString(), kGiB));
    const qint64 pid = service.Process().processId();
    const std::int64_t before = hostile::ResidentKiB(pid);
    ASSERT_GT(before, 0);
    Play(big, 3);
    e2e::ExpectAnswered(e2e::SendHeartbeats(b, 1500));
    EXPECT_FALSE(WaitFor(a, R"("route":"onStartPlay")").isEmpty());
    EXPECT_LT(hostile::ResidentKiB(pid) - before, hostile::StreamingBoundKiB(64 * 1024)) << "KiB before: " << before;
    EXPECT_FALSE(service.Log().contains(QString::fromUtf8("播放文件失败"))) << service.Log().toStdString();
}

// WAV files no player can read: each is traced as a file that cannot be
// played and the client hears of none, as of a missing file.
TEST_F(PlayFilesE2E, UnreadableWavFilesDoNotStart) {
    const std::vector<hostile::BadWav> bad = hostile::UnreadableWavs();
    int id = 10;
    for (const hostile::BadWav& b : bad) {
        SCOPED_TRACE(b.fault);
        const QString path = files.path() + "/bad" + QString::number(id) + ".wav";
        ASSERT_TRUE(hostile::WriteBytes(path.toStdString(), b.bytes));
        Play(path, id++);
        EXPECT_TRUE(service.WaitLog("):" + path)) << service.Log().toStdString();
    }
    // The requests were answered in order and nothing else came.
    for (int i = 10; i < id; ++i)
        EXPECT_EQ(a.Next(), QByteArray(R"({"type":4,"id":)" + QByteArray::number(i) + R"(, "code":200, "body":{}})"));
    EXPECT_TRUE(a.Next(300).isEmpty());
    const QString log = service.Log();
    EXPECT_EQ(log.count("play error! file cannot be played ("), static_cast<int>(bad.size())) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromUtf8("播放文件")));  // neither started nor refused by the box
}

TEST_F(PlayFilesE2E, LogAndRecordFoldersAndTheLogAreTheUsersAlone) {
    struct Case {
        QString path;
        mode_t mode;
    } cases[] = {
        {service.Folder() + "/logs", 0700},
        {service.LogPath(), 0600},
        {service.Folder() + "/data/Pelvanto/Records", 0700},
    };
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &st), 0) << c.path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path.toStdString();
    }
}

}  // namespace
