// The silence a recognizer writes ahead of an utterance's first speech: how
// many blocks the runtime's random number gives, rounded half to even, on
// the boundaries of the rounding.
#include "recognizer_fixture.h"

using namespace speechtest;

namespace {

class PrimingTest : public RecognizerTest {
protected:
    SimLib msc{"libmsc.so"};
    SimLib tandrel{"libtandrel.so"};
    SimLib v1{"libsorvik.so"};

    void SetUp() override {
        RecognizerTest::SetUp();
        ASSERT_TRUE(msc.ok() && tandrel.ok() && v1.ok());
        writeAll(p("config-asr.txt"), "sample_rate=8000\n");
        mASR::SetLocalEngineValues(true, true, 200);
    }
    // The engine of `kind` logged in anew with no session open.
    void freshEngine(std::int32_t kind) {
        for (SimLib* lib : {&msc, &tandrel, &v1}) lib->Reset();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
        mASR::AsrSessionId.clear();
        mASR::UtteranceActive = false;
        mASR::asrSilenceSkip = true;
        mASR::Upsample16k = false;
        MMain::AsrEngine = kind;
        if (kind == mASR::AsrAliyun) {
            MMain::UseAli20 = false;
            modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
            ASSERT_TRUE(modAliyunASR::InitAliyunEngine());
        } else {
            MXunFei::SetDefaultAppId("5f3a9c21");
            MXunFei::InitXunFei();
            mASR::EnterLocalEngineMode();
            ASSERT_TRUE(mASR::OfflineGrammarMode);
        }
    }
};

// Seeds whose next Rnd lies on (or next to) a rounding boundary. The grammar
// engine writes 2 + round(r * 3 + 1) blocks, the cloud round(r * 2 + 1).
TEST_F(PrimingTest, TheBlockCountRoundsHalvesToEven) {
    struct Case {
        std::int32_t kind;
        std::uint32_t seed;
        float rnd;   // what Rnd gives after the seed
        int blocks;
    };
    const Case cases[] = {
        {mASR::AsrXunfeiGrammar, 0xCDF641, 0.0f, 3},
        {mASR::AsrXunfeiGrammar, 0x9D2AB3, 2796202.0f / 16777216, 3},  // r * 3 + 1 just under 1.5
        {mASR::AsrXunfeiGrammar, 0xA65C08, 2796203.0f / 16777216, 4},  // just over 1.5
        {mASR::AsrXunfeiGrammar, 0x4DF641, 0.5f, 4},                   // 2.5 exactly: to 2
        {mASR::AsrXunfeiGrammar, 0x572796, 8388609.0f / 16777216, 5},  // just over 2.5
        {mASR::AsrXunfeiGrammar, 0xF5907A, 13981013.0f / 16777216, 5}, // just under 3.5
        {mASR::AsrXunfeiGrammar, 0xFEC1CF, 13981014.0f / 16777216, 6}, // just over 3.5
        {mASR::AsrXunfeiGrammar, 0xC4C4EC, 16777215.0f / 16777216, 6},
        {mASR::AsrAliyun, 0xCDF641, 0.0f, 1},
        {mASR::AsrAliyun, 0x04C4EC, 4194303.0f / 16777216, 1},  // r * 2 + 1 just under 1.5
        {mASR::AsrAliyun, 0x0DF641, 0.25f, 2},                  // 1.5 exactly: to 2
        {mASR::AsrAliyun, 0x8DF641, 0.75f, 2},                  // 2.5 exactly: to 2
        {mASR::AsrAliyun, 0x972796, 12582913.0f / 16777216, 3}, // just over 2.5
        {mASR::AsrAliyun, 0xC4C4EC, 16777215.0f / 16777216, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " seed 0x" << std::hex << c.seed);
        VBRandom::SetSeed(c.seed);
        ASSERT_EQ(VBRandom::Rnd(), c.rnd);
        freshEngine(c.kind);
        const bool cloud = c.kind == mASR::AsrAliyun;
        // The grammar engine hears 16 kHz: each 3200-byte chunk goes out doubled.
        const QByteArray chunk(cloud ? 3200 : 6400, '\x11');
        const QString block = QString(" len=%1 status=").arg(chunk.size());
        VBRandom::SetSeed(c.seed);
        QString text;
        // One wait of 10 ms as the loop runs it, and the wait after each block.
        std::uint32_t before = plat::GetTickCount();
        MMain::WaitMs(10);
        const std::uint32_t tenMs = plat::GetTickCount() - before;
        before = plat::GetTickCount();
        EXPECT_EQ(mASR::RecognizeChunk(false, 3200, chunk, 0, text), 0);
        EXPECT_EQ(plat::GetTickCount() - before, tenMs * static_cast<std::uint32_t>(c.blocks));
        QStringList want;
        for (int i = 0; i < c.blocks; ++i) want << block + (i == 0 ? "1" : "2");
        want << block + "2";  // the chunk itself: the priming began the utterance
        QStringList got;
        for (const QString& w : (cloud ? v1 : msc).CallsStarting(cloud ? "ASRAudioWrite" : "QISRAudioWrite"))
            got << w.mid(w.indexOf(" len="));
        EXPECT_EQ(got, want);
        if (cloud)
            modAliyunASR::CloseAliyunEngine();
        else
            MXunFei::EndXunFei();
        mASR::LeaveLocalEngineMode();
        loop.Advance(250);
    }
}

}  // namespace
