// The service's binding of the voice-box SDK: loaded by path from the
// program folder at the first call; missing means "no box".
#include <dlfcn.h>
#include <link.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/telephony/qnv_sdk.h"
#include "tests/voicebox/box_fixture.h"
#include "tests/support/log_lines.h"

using namespace vbtest;

// No box is supplied here; BindingTest gets its box from the library the binding loads.
vbox::Driver* vbtest::DefaultBox() { return nullptr; }

namespace {

QString BinDir() { return QString::fromStdString(vbtest::BinDir()); }

// The file the dynamic linker loaded for `handle`.
QString LoadedFrom(void* handle) {
    // A null handle, a failed dlinfo or a missing map all end in an empty path, which cannot equal
    // the expected one.
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    return QString::fromLocal8Bit(map->l_name);
}

// Gives each test a program folder of its own with copies of both libraries, then takes the
// simulated box out of the library QnvSdk has loaded from there.
class BindingTest : public BoxTest {
protected:
    QTemporaryDir folder;  // the program folder of the test

    vbox::Driver* FindBox() override {
        // The binding's copy of the library is the one the box lives in.
        plat::SetProgramFolderForTests(folder.path());
        // The binding keeps the outcome of its first attempt, so the reset has to come before
        // Available, and the files must be in place by then.
        QnvSdk::ResetForTests();
        for (const char* f : {QnvSdk::kLibraryFile, QnvSdk::kCompanionFile})
            if (!QFile::copy(BinDir() + "/" + f, folder.path() + "/" + f)) return nullptr;
        if (!QnvSdk::Available()) return nullptr;
        // The lookup uses the binding's own handle. Another loaded copy would have separate state,
        // and its box would not see the calls made through QnvSdk.
        auto fn = reinterpret_cast<vbox::Driver* (*)()>(dlsym(QnvSdk::Handle(), "VoiceBoxSimDriver"));
        return fn ? fn() : nullptr;
    }
    void TearDown() override {
        // The base class cleans up first, while the binding is still in place; only then are the
        // binding and the folder reset.
        BoxTest::TearDown();
        QnvSdk::ResetForTests();
        plat::SetProgramFolderForTests({});
    }
};

TEST_F(BindingTest, LoadsTheLibraryFromTheProgramFolder) {
    ASSERT_TRUE(QnvSdk::Available());
    EXPECT_TRUE(QnvSdk::LoadError().isEmpty());
    EXPECT_EQ(QnvSdk::LibraryPath(), folder.path() + "/libqnviccub.so");
    EXPECT_EQ(LoadedFrom(QnvSdk::Handle()), folder.path() + "/libqnviccub.so");
    // RTLD_NOLOAD returns a handle only if the file is already loaded, so this checks the
    // companion without loading it.
    void* bridge = dlopen((folder.path() + "/libbridge.so").toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(bridge, nullptr) << "the companion comes from the same folder";
    // A successful dlopen adds a reference even with RTLD_NOLOAD, and this gives it back.
    if (bridge) dlclose(bridge);
}

TEST_F(BindingTest, CallsReachTheBoxAndItsEventsTheWindow) {
    box->SetChannels({20235555, 20236666}, qnv::kCapPolarity);
    ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, ""), 0);
    EXPECT_EQ(QnvSdk::QNV_DevInfo(0, 7), 2);
    EXPECT_EQ(QnvSdk::QNV_DevInfo(1, 6), 20236666);
    // Only this bit is compared, so other bits in the value do not matter.
    EXPECT_EQ(QnvSdk::QNV_DevInfo(1, 4) & 2048, 2048);
    EXPECT_EQ(QnvSdk::QNV_Event(1, 30, win, "0", "0", 0), 1);
    EXPECT_EQ(QnvSdk::QNV_SetParam(1, 9, 50), 1);
    EXPECT_EQ(QnvSdk::QNV_GetParam(1, 9), 50);
    EXPECT_EQ(QnvSdk::QNV_SetDevCtrl(1, 7, -1), 1);
    EXPECT_EQ(QnvSdk::QNV_GetDevCtrl(1, 7), -1);
    EXPECT_EQ(QnvSdk::QNV_General(1, 85, 3000, "0"), 1);
    // Time moves only by this call, so the event stamped 800 falls inside the 1000 on every run.
    loop.Advance(1000);
    EXPECT_EQ(Take(), (std::vector<std::string>{"@800 c1 70/2"}));
    auto calls = box->TakeCalls();
    ASSERT_FALSE(calls.empty());
    // The last recorded call shows numbers and text as the box received them. It is read before
    // QNV_CloseDevice adds another call.
    EXPECT_EQ(calls.back().text, "QNV_General(1,85,3000,\"0\")=1");
    EXPECT_EQ(QnvSdk::QNV_CloseDevice(255, 0), 1);
}

TEST_F(BindingTest, TextsGoAsAnsiAndTheFinalNameComesBack) {
    QTemporaryDir records;
    // The name contains characters outside ASCII, so a wrong text conversion would change the
    // path.
    const QString path = records.path() + QString::fromUtf8("/2024-01-01-09-00-00-1-10086-录音.wav");
    ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, ""), 0);
    QnvSdk::QNV_Event(0, 30, win, "0", "0", 0);
    int h = QnvSdk::QNV_RecordFile(0, 1, 5, 3, path);
    ASSERT_GT(h, 0);
    auto calls = box->TakeCalls();
    EXPECT_EQ(calls.back().text, "QNV_RecordFile(0,1,5,3,\"" + plat::ToAnsi(path).toStdString() + "\")=" +
                                     std::to_string(h));
    loop.Advance(500);
    QByteArray buffer;
    // The overload taking a QByteArray receives text from the box. The buffer keeps its full 260
    // bytes, and only the returned length says how many belong to the name.
    std::int32_t len = QnvSdk::QNV_RecordFile(0, 8, h, 260, buffer);
    EXPECT_EQ(buffer.size(), 260);
    EXPECT_EQ(len, plat::ToAnsi(path).size());
    EXPECT_EQ(QnvSdk::FinalName(buffer, len), path);
    EXPECT_EQ(QnvSdk::QNV_RecordFile(0, 9, h, 0, QString()), 1);
    QFile f(path);
    ASSERT_TRUE(f.exists()) << "the ANSI name is the UTF-8 file on disk";
    // A 44-byte WAV header, then 500 ms of sound at 16 bytes per ms (8000 samples a second, 2
    // bytes each), makes 8044 bytes.
    EXPECT_EQ(f.size(), 44 + 500 * 16);

    vbtest::WriteWav((records.path() + "/p.wav").toStdString(), 8000, 1, 16, Sine(440, 1000, 800));
    int p = QnvSdk::QNV_PlayFile(0, 1, 0, 0, records.path() + "/p.wav");
    ASSERT_GT(p, 0);
    EXPECT_EQ(QnvSdk::QNV_PlayFile(0, 5, p, 0, ""), 1);
    EXPECT_EQ(QnvSdk::QNV_PlayFile(0, 22, p, 0, ""), 1);
}

// Works without the fixture, so it sets the loop, program folder and log itself and has to undo
// all of them at the end.
TEST(BindingMissing, NoLibraryMeansNoBox) {
    plat::VirtualLoop loop;
    plat::SetLoop(&loop);
    QTemporaryDir empty, logs;
    plat::SetProgramFolderForTests(empty.path());
    MMain::LogFilePath = logs.path() + "/log-0_test.log";
    MMain::LogFileNo = 0;
    QnvSdk::ResetForTests();
    EXPECT_FALSE(QnvSdk::Available());
    EXPECT_TRUE(QnvSdk::LoadError().contains(empty.path() + "/libqnviccub.so")) << QnvSdk::LoadError().toStdString();
    EXPECT_EQ(QnvSdk::Handle(), nullptr);
    // One trace line in the daily log says why there is no box.
    ASSERT_TRUE(QFile::exists(MMain::LogFilePath)) << MMain::LogFilePath.toStdString();
    const QString text = QString::fromUtf8(LogFileBytes());
    // Several binding calls were made before this, yet the log holds the line once, because the
    // failed load is not repeated.
    EXPECT_EQ(text.count("QnvSdk.Load\tvoice-box library not found: " + empty.path() + "/libqnviccub.so"), 1)
        << text.toStdString();
    // Without a library each of these calls returns 0, so callers need no check of their own
    // before calling.
    EXPECT_EQ(QnvSdk::QNV_OpenDevice(0, 0, ""), 0);
    EXPECT_EQ(QnvSdk::QNV_DevInfo(0, 7), 0);
    EXPECT_EQ(QnvSdk::QNV_SetParam(0, 1, 8), 0);
    EXPECT_EQ(QnvSdk::QNV_PlayFile(0, 1, 0, 0, "/x.wav"), 0);
    QByteArray buf;
    EXPECT_EQ(QnvSdk::QNV_RecordFile(0, 8, 1, 260, buf), 0);
    EXPECT_EQ(QnvSdk::FinalName(buf, 0), QString());
    EXPECT_EQ(QnvSdk::QNV_CloseDevice(255, 0), 0);

    // Bound once at the first call: a library that arrives later is not
    // picked up until the binding is tried again.
    QFile::copy(BinDir() + "/libqnviccub.so", empty.path() + "/libqnviccub.so");
    QFile::copy(BinDir() + "/libbridge.so", empty.path() + "/libbridge.so");
    // The files are there now, but the remembered failure still counts until ResetForTests.
    EXPECT_FALSE(QnvSdk::Available());
    QnvSdk::ResetForTests();
    EXPECT_TRUE(QnvSdk::Available());
    QnvSdk::ResetForTests();
    plat::SetProgramFolderForTests({});
    // The number was 0 at the start, so a positive one means that the log was opened during this
    // test.
    if (MMain::LogFileNo > 0) MFile::CloseNumber(MMain::LogFileNo);
    MMain::ResetState();
    // The loop is a local variable, so the global pointer must be cleared before it goes out of
    // scope.
    plat::SetLoop(nullptr);
}

TEST(BindingMissing, ALibraryWithoutTheCallsIsNoBoxEither) {
    QTemporaryDir dir;
    plat::SetProgramFolderForTests(dir.path());
    QnvSdk::ResetForTests();
    // A genuine shared library under the expected file name: it is found, but the QNV calls are
    // not in it.
    ASSERT_TRUE(QFile::copy(BinDir() + "/libwinmsg.so", dir.path() + "/libqnviccub.so"));
    EXPECT_FALSE(QnvSdk::Available());
    // Together the two checks show that the message lists more than one missing call and does not
    // stop at the first.
    EXPECT_TRUE(QnvSdk::LoadError().contains("QNV_OpenDevice")) << QnvSdk::LoadError().toStdString();
    EXPECT_TRUE(QnvSdk::LoadError().contains("QNV_RecordBuf")) << QnvSdk::LoadError().toStdString();
    EXPECT_EQ(QnvSdk::QNV_GetDevCtrl(0, 31), 0);
    QnvSdk::ResetForTests();
    plat::SetProgramFolderForTests({});
}

TEST(BindingMissing, TheCompanionIsNeeded) {
    // The dynamic linker can satisfy the dependency with a copy that is already loaded. The absent
    // file would then go unnoticed, so the test is skipped in that case.
    if (void* h = dlopen("libbridge.so", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(h);
        GTEST_SKIP() << "a companion is already loaded in this process";
    }
    QTemporaryDir dir;
    plat::SetProgramFolderForTests(dir.path());
    QnvSdk::ResetForTests();
    // Only the main library is copied, so its companion is absent from the folder and the load has
    // to fail.
    ASSERT_TRUE(QFile::copy(BinDir() + "/libqnviccub.so", dir.path() + "/libqnviccub.so"));
    EXPECT_FALSE(QnvSdk::Available());
    EXPECT_TRUE(QnvSdk::LoadError().contains("libbridge.so")) << QnvSdk::LoadError().toStdString();
    QnvSdk::ResetForTests();
    plat::SetProgramFolderForTests({});
}

}  // namespace
