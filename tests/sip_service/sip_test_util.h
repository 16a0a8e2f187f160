// What the SIP service tests share: a temporary program folder with a log
// file, the log's lines without their time stamp and revision, an event
// record as the library posts it, and the main form's test environment.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/modpjsip.h"
#include "tests/host_form/form_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"

namespace siptest {

inline QStringList LogTexts() { return LogLineTexts(); }

inline int CountLines(const QString& text) {
    int n = 0;
    for (const QString& l : LogTexts())
        if (l == text) ++n;
    return n;
}

inline void UseFolder(const QTemporaryDir& dir) {
    plat::SetProgramFolderForTests(dir.path());
    QDir().mkpath(dir.path() + "/logs");
    MMain::ConfigFolder = dir.path() + "/";
    // The daily name: the return to Ready keeps writing to the same file.
    MMain::LogFilePath = dir.path() + "/logs/" + MMain::DailyLogName();
    MMain::OpenLogFile();
}

// A record of the library: five little-endian integers, then the text bytes.
constexpr std::int32_t kTextSize = INT32_MIN;  // TextLen: the size of the text given

inline plat::Record MakeRecord(std::int32_t acc, std::int32_t type, std::int32_t call, std::int32_t code,
                               const QByteArray& text, std::int32_t textLen = kTextSize) {
    plat::Record r(1044, 0);
    std::int32_t v[5] = {acc, type, call, code, textLen == kTextSize ? std::int32_t(text.size()) : textLen};
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) r[size_t(i * 4 + b)] = std::uint8_t(std::uint32_t(v[i]) >> (8 * b));
    std::memcpy(r.data() + 20, text.constData(), size_t(std::min<qsizetype>(text.size(), 1023)));
    return r;
}

inline void Post(plat::HWND w, std::int32_t acc, std::int32_t type, std::int32_t call, std::int32_t code,
                 const QByteArray& text = {}, std::int32_t textLen = kTextSize) {
    plat::PostMessage(w, 3033, 0, 3, MakeRecord(acc, type, call, code, text, textLen));
    plat::DispatchPosted();
}

// The main form's environment with the SIP side: the form tests' own, the
// program folder's log and the SIP settings in it, the client server on a
// free loopback port. The test makes and loads the form.
class FormTest : public FormTestBase {
protected:
    FormTest() : FormTestBase(5000000, {2024, 3, 5, 14, 7, 9, 0}) {}
    std::unique_ptr<FServer> form;

    void SetUp() override {
        FormTestBase::SetUp();
        FServer::SetClientServerForTests(true);
        modPjSip::ResetForTests();
        UseFolder(dir);
        MMain::ServicePort = testnet::FreePort();
    }
    void TearDown() override {
        form.reset();
        modPjSip::ResetForTests();
        FServer::SetClientServerForTests(false);
        FormTestBase::TearDown();
    }
    // What the form told the clients, from the log's NotifyClient lines.
    QStringList notices() {
        QStringList out;
        for (const QString& l : LogTexts())
            if (l.startsWith("NotifyClient:")) out << l.mid(13);
        return out;
    }
};

}  // namespace siptest
