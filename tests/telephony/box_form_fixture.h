// The main form loaded on virtual time with the simulated voice box from the
// program folder; the notifications it sends are read back from the log,
// where NotifyClient traces each one.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"
#include "service/telephony/voicebox_events.h"
#include "tests/host_form/qt_app.h"
#include "tests/support/counting_loop.h"
#include "tests/support/log_lines.h"

// The 652-byte record the box posts.
inline plat::Record EventRecord(int channel, int type, int result, const QByteArray& data) {
    plat::Record r(DeviceEventRecord::kSize, 0);
    auto put32 = [&](std::size_t at, std::int32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    r[2] = static_cast<std::uint8_t>(channel);
    r[3] = static_cast<std::uint8_t>(channel >> 8);
    put32(4, type);
    put32(12, result);
    for (int i = 0; i < data.size() && i < 600; ++i) r[20 + i] = static_cast<std::uint8_t>(data[i]);
    return r;
}

class BoxFormTest : public ::testing::Test {
protected:
    // The SIP library the soft-phone loads: the real one from the program
    // folder, or (the default) a library without exports, whose starts fail
    // at once the same way on every machine, as transcripts on virtual time
    // need (the real one's start depends on the ports and sound card there).
    explicit BoxFormTest(bool realSipLibrary = false) : realSip_(realSipLibrary) {}
    static inline const PjsipApi kNoSipLibrary{};
    const bool realSip_;
    QTemporaryDir dir;
    CountingVirtualLoop loop{1000, {2024, 3, 5, 14, 7, 9, 0}};  // a plat::VirtualLoop
    std::unique_ptr<FServer> form;
    vbox::Driver* box = nullptr;

    // The loop the test runs on (a test may put an observer around `loop`).
    virtual plat::EventLoop& TestLoop() { return loop; }
    // Runs after the program-wide state is reset, before the form loads.
    virtual void BeforeLoad() {}

    void SetUp() override {
        TestApp();
        FServer::SetClientServerForTests(false);
        plat::SetLoop(&TestLoop());
        MMain::ResetState();
        plat::SetProgramFolderForTests(QStringLiteral(VOSTREL_BIN_DIR));  // the SDK is loaded from there
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "/config"));
        MMain::LogFilePath = dir.path() + "/test.log";
        cPjsip::SetApiForTests(realSip_ ? nullptr : &kNoSipLibrary);
        QnvSdk::ResetForTests();
        ASSERT_TRUE(QnvSdk::Available()) << QnvSdk::LoadError().toStdString();
        box = vbox::FindDriver(QnvSdk::LibraryPath().toStdString());
        ASSERT_NE(box, nullptr);
        box->Reset();
        BeforeLoad();
        form = std::make_unique<FServer>();
        form->Load();
    }
    void TearDown() override {
        form.reset();
        // A start that found no sound card leaves the real library running
        // (the soft-phone is not initialised then, so it does not shut it
        // down): each test ends with the library shut down.
        if (const PjsipApi* api = realSip_ ? cPjsip::Api() : nullptr; api && api->Shutdown) api->Shutdown();
        QnvSdk::QNV_CloseDevice(255, 0);
        if (box) box->Reset();
        MMain::ResetState();
        cPjsip::SetApiForTests(nullptr);
        plat::SetProgramFolderForTests({});
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        plat::SetLoop(nullptr);
    }
    QString log() {
        return plat::FromAnsi(LogFileBytes());
    }
    // Every notification sent since the start, in order.
    QStringList reports() {
        QStringList out;
        for (const QString& line : log().split("\r\n", Qt::SkipEmptyParts)) {
            int i = line.indexOf("\tNotifyClient:");
            if (i >= 0) out << line.mid(i + 14);
        }
        return out;
    }
};
