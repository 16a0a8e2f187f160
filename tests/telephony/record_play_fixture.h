// The form with the simulated box (BoxFormTest) and, for the SIP side, the
// recording table of exports in place of the SIP library; expected
// notification texts built here from their parts, independently of the
// service's writers.
#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "service/foundation/mfile.h"
#include "service/telephony/modpjsip.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/telephony/box_form_fixture.h"

class RecPlayTest : public BoxFormTest {
protected:
    // Unix seconds of the fixture's clock start, 2024-03-05 14:07:09.
    static constexpr std::int64_t kStart = 1709647629;
    qsizetype mark_ = 0;

    void SetUp() override {
        BoxFormTest::SetUp();
        if (HasFatalFailure()) return;
        fakesip::Reset();
        modPjSip::ResetForTests();
        // The return to Ready moves the log to the day's file: write there
        // from the start.
        if (MMain::LogFileNo > 0) MFile::CloseNumber(MMain::LogFileNo);
        MMain::LogFileNo = 0;
        MMain::LogFilePath = dir.path() + "/" + MMain::DailyLogName();
        MMain::ConfigFolder = dir.path() + "/";
        form->mOwnNumber = "8001";
        form->mCid = "c7";
        loop.SetLocalTime({2024, 3, 5, 14, 7, 9, 0});
        mark_ = reports().size();
    }
    void TearDown() override {
        FServer::SetFolderOpenerForTests({});
        BoxFormTest::TearDown();
        modPjSip::ResetForTests();
    }

    void useBox() {
        ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
        MMain::DeviceKind = 1;
        MMain::SipMode = false;
        box->TakeCalls();
    }
    // A fresh form on the box, for the next case of a table.
    void freshOnBox() {
        TearDown();
        SetUp();
        useBox();
    }
    void useSip() {
        cPjsip::SetApiForTests(fakesip::Table());
        MMain::DeviceKind = 4;
        MMain::SipMode = true;
        ASSERT_TRUE(form->InitPjsip());
        fakesip::S().calls.clear();
    }

    // The notifications of the given routes since the last SetUp, in order.
    QStringList sent(const QStringList& routes) {
        QStringList out;
        for (const QString& r : reports().mid(mark_))
            for (const QString& route : routes)
                if (r.contains(R"("route":")" + route + '"')) out << r;
        return out;
    }
    // The box's calls of one SDK function since the last look.
    QStringList boxCalls(const char* function) {
        QStringList out;
        for (const vbox::SdkCall& c : box->TakeCalls())
            if (c.text.rfind(function, 0) == 0) out << QString::fromStdString(c.text);
        return out;
    }

    // ---- expected texts ------------------------------------------------------
    static QString url64(const QString& path) { return QString::fromLatin1(("file://" + path).toUtf8().toBase64()); }
    static QString time(std::int64_t unixSeconds) { return QString::number(unixSeconds) + "000"; }
    static QString note(const QString& route, const QString& members) {
        return R"({"type":4,"route":")" + route + R"(", "code":200, "body":{)" + members + "}}";
    }
    static QString parties(const QString& to) { return R"("from":"8001", "to":")" + to + R"(", "cid":"c7")"; }
    static QString span(std::int64_t start, std::int64_t end) {
        return R"("startTime":)" + time(start) + R"(,"endTime":)" + time(end) + R"(,"duration":)" +
               QString::number(end - start);
    }

    // An 8 kHz mono 16-bit WAV file of `ms` milliseconds of a quiet tone.
    static void writeWav(const QString& path, int ms) {
        const quint32 samples = 8 * ms;
        QByteArray data;
        for (quint32 i = 0; i < samples; ++i) {
            const qint16 s = (i / 8) % 2 ? 800 : -800;
            data.append(char(s & 0xff)).append(char((s >> 8) & 0xff));
        }
        auto u32 = [](QByteArray& b, quint32 v) {
            for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
        };
        auto u16 = [](QByteArray& b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
        QByteArray f("RIFF");
        u32(f, 36 + quint32(data.size()));
        f.append("WAVEfmt ");
        u32(f, 16);
        u16(f, 1);
        u16(f, 1);
        u32(f, 8000);
        u32(f, 16000);
        u16(f, 2);
        u16(f, 16);
        f.append("data");
        u32(f, quint32(data.size()));
        f.append(data);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << path.toStdString();
        out.write(f);
    }
};
