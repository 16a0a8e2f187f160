#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QDirIterator>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QPushButton>

#include "platform/forms/settings.h"
#include "recognizer_fixture.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/fserver2.h"
#include "tests/host_form/qt_app.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

class TestWindowTest : public RecognizerTest {
protected:
    SimLib msc{"libmsc.so"};
    SimLib tandrel{"libtandrel.so"};
    QString folder;

    static void SetUpTestSuite() { TestApp(); }
    void SetUp() override {
        RecognizerTest::SetUp();
        qputenv("XDG_CONFIG_HOME", p("config").toUtf8());
        msc.Reset();
        tandrel.Reset();
        MXunFei::SetDefaultAppId("5f3a9c21");
        folder = p("records");
        QDir().mkpath(folder);
    }
    QString makeRecording(const QString& name, const QStringList& transcript) {
        QString path = folder + "/" + name;
        writeRecording(path, silence(0.6) + voice("hello there, how are you") + silence(4), transcript);
        return path;
    }
    static QStringList lines(const QPlainTextEdit* box) {
        QString text = box->toPlainText();
        text.remove('\r');
        return text.split('\n', Qt::SkipEmptyParts);
    }
};

TEST_F(TestWindowTest, StartingWithATestFileRunsTheChosenEngineOnIt) {
    QString path = makeRecording("2024-01-01-09-00-00-1-10086.wav", {u("你好")});
    MMain::AsrEngine = 0;
    MMain::AsrTestFile = '"' + path + '"';
    FServer2 form;
    form.Load();
    EXPECT_EQ(form.windowTitle(), u("Pelvanto语音盒控制语音识别测试 版本:") + QString::number(modTrace::Revision()));
    EXPECT_TRUE(form.optXunfei->isChecked());
    EXPECT_EQ(form.txtPath->text(), path);
    EXPECT_EQ(form.File1->Path(), folder);
    EXPECT_EQ(form.Dir1->Path(), folder);
    EXPECT_EQ(form.File1->count(), 1);  // the transcript is not a recording
    // The option's own run at load found no file; the second run is the file's.
    EXPECT_EQ(lines(form.Text2),
              (QStringList{u("开始识别:") + path, u("讯飞识别结果:你好"), u("结束识别:") + path}));
    EXPECT_TRUE(form.File1->isEnabled());
    EXPECT_FALSE(MXunFei::LoggedIn);  // both recognizers logged out at the end
    EXPECT_EQ(msc.CallsStarting("MSPLogin").size(), 2);
    EXPECT_TRUE(tandrel.CallsStarting("XFSessionBegin").first().contains("sample_rate = 16000"));
    form.close();
    EXPECT_EQ(plat::forms::GetSetting("PLVVostrelServer", "Setting", "TestPath"), folder);
}

// The three engine choices one after another on one file: the cloud run
// after a 16 kHz run streams 8 kHz and, without a receiver of its results,
// prints only its start and end; the local grammar choice hears 16 kHz,
// prints the announcement's label and leaves grammar mode at its end.
TEST_F(TestWindowTest, TheEngineChoicesRunOneAfterAnotherOnOneFile) {
    SimLib cloud{"libsorvik.so"};
    cloud.Reset();
    writeAll(p("config-asr.txt"), "sample_rate=8000\n");
    modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
    mASR::SetLocalEngineValues(true, true, 200);
    const QString path = folder + "/busy.wav";
    writeRecording(path, silence(0.6) + voice("the number you dialed is busy") + silence(4),
                   {u("您拨打的用户正在通话中")});
    MMain::AsrEngine = mASR::AsrXunfeiOnline;
    MMain::AsrTestFile = path;
    FServer2 form;
    form.Load();
    const QString start = u("开始识别:") + path, end = u("结束识别:") + path;
    ASSERT_EQ(lines(form.Text2), (QStringList{start, u("讯飞识别结果:您拨打的用户正在通话中"), end}));
    for (const QString& b : tandrel.CallsStarting("XFSessionBegin")) EXPECT_TRUE(b.contains("sample_rate = 16000"));

    form.optAli->setChecked(true);
    EXPECT_EQ(MMain::AsrEngine, mASR::AsrAliyun);
    EXPECT_EQ(lines(form.Text2).mid(3), (QStringList{start, end}));
    const QStringList cloudWrites = cloud.CallsStarting("ASRAudioWrite");
    EXPECT_GT(cloudWrites.filter("len=3200 ").size(), 5);
    EXPECT_EQ(cloudWrites.filter("len=3200 ").size() + cloudWrites.filter("len=0 status=4").size(), cloudWrites.size());

    const int begins = static_cast<int>(tandrel.CallsStarting("XFSessionBegin").size());
    const int writes = static_cast<int>(msc.CallsStarting("QISRAudioWrite").size());
    form.optLocal->setChecked(true);
    EXPECT_EQ(MMain::AsrEngine, mASR::AsrXunfeiGrammar);
    EXPECT_EQ(lines(form.Text2).mid(5), (QStringList{start, u("本地识别结果:da:busy"), end}));
    const QStringList localBegins = tandrel.CallsStarting("XFSessionBegin").mid(begins);
    ASSERT_FALSE(localBegins.isEmpty());
    for (const QString& b : localBegins) {
        EXPECT_TRUE(b.contains("engine_type = local, ")) << b.toStdString();
        EXPECT_TRUE(b.contains("sample_rate = 16000, ")) << b.toStdString();
    }
    const QStringList localWrites = msc.CallsStarting("QISRAudioWrite").mid(writes);
    EXPECT_EQ(localWrites.filter("len=6400 ").size() + localWrites.filter("len=0 status=4").size(), localWrites.size());
    EXPECT_FALSE(mASR::OfflineGrammarMode);
    EXPECT_TRUE(form.File1->isEnabled());
}

// Started with the test switch, the service opens this window instead of
// its main form, with the local engine chosen.
TEST_F(TestWindowTest, TheTestSwitchOpensTheWindowOnTheLocalEngine) {
    MMain::MainProc({"--asrtest=1"});
    EXPECT_EQ(FServer::Instance(), nullptr);
    FServer2* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<FServer2*>(w)) form = f;
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->optLocal->isChecked());
    EXPECT_FALSE(form->optXunfei->isChecked());
    EXPECT_FALSE(form->optAli->isChecked());
    EXPECT_EQ(MMain::AsrEngine, mASR::AsrXunfeiGrammar);  // the local choice without the system's recognizer
    delete form;
}

// The three engine choices can each be seen and clicked: inside their frame,
// none over another.
TEST_F(TestWindowTest, TheEngineOptionsLieApartInsideTheirFrame) {
    FServer2 form;
    const QRadioButton* opts[] = {form.optXunfei, form.optAli, form.optLocal};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(opts[i]->parentWidget(), static_cast<QWidget*>(form.Frame1)) << i;
        EXPECT_TRUE(form.Frame1->rect().contains(opts[i]->geometry())) << i;
        for (int j = i + 1; j < 3; ++j) EXPECT_FALSE(opts[i]->geometry().intersects(opts[j]->geometry())) << i << " " << j;
    }
}

// The window's own texts, its font and what its lists show.
TEST_F(TestWindowTest, TheWindowShowsItsOwnTexts) {
    FServer2 form;
    EXPECT_EQ(form.windowTitle(), u("Pelvanto语音盒控制语音识别测试"));
    EXPECT_EQ(form.font().family(), u("微软雅黑"));
    EXPECT_EQ(form.font().pointSizeF(), 9);
    EXPECT_EQ(form.Label1->text(), u("录音文件保存路径:"));
    EXPECT_EQ(form.Label2->text(), u("路径下的录音文件:"));
    EXPECT_EQ(form.Label3->text(), u("路径下的录音文件:"));
    EXPECT_EQ(form.Frame1->title(), u("语音识别引擎"));
    EXPECT_EQ(form.optXunfei->text(), u("讯飞"));
    EXPECT_EQ(form.optAli->text(), u("阿里云"));
    EXPECT_EQ(form.optLocal->text(), u("本地识别"));
    EXPECT_EQ(form.cmdStop->text(), u("停止识别"));
    EXPECT_EQ(form.lblXunfei->text(), u("识别结果"));
    EXPECT_EQ(form.Text2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form.File1->Pattern, "*.pcm;*.wav;*.ogg");
    // A folder chosen in the folder list is shown in the file list.
    QDir().mkpath(p("other"));
    writeAll(p("other/x.ogg"), "x");
    form.Dir1->SetPath(p("other"));
    EXPECT_EQ(form.File1->Path(), p("other"));
    ASSERT_EQ(form.File1->count(), 1);
    EXPECT_EQ(form.File1->item(0)->text(), "x.ogg");
}

TEST_F(TestWindowTest, TheSystemLocalChoiceRunsUntilStopped) {
    QString path = makeRecording("local.wav", {u("你好")});
    mASR::SetUseSystemLocalASR(true);
    MMain::AsrEngine = 1;
    FServer2 form;
    form.Load();  // the cloud option's run at load: no file
    EXPECT_TRUE(form.optAli->isChecked());
    EXPECT_TRUE(form.Text2->toPlainText().isEmpty());
    mASR::AsrSourceFile = path;
    int reads = 0;
    // While it runs the file list is off and the wait cursor shows.
    bool listOff = false, waitCursor = false;
    int timer = plat::Loop().AddTimer(1000, [&] {
        listOff = !form.File1->isEnabled();
        waitCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        form.cmdStop->click();
    });
    int counter = plat::Loop().AddTimer(50, [&] { ++reads; });
    form.optLocal->setChecked(true);
    plat::Loop().RemoveTimer(timer);
    plat::Loop().RemoveTimer(counter);
    EXPECT_EQ(MMain::AsrEngine, -1);
    EXPECT_TRUE(form.StopFlag);
    EXPECT_TRUE(listOff);
    EXPECT_TRUE(waitCursor);
    EXPECT_TRUE(form.File1->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_GE(reads, 15);  // the same first chunk, again and again, for a second
    EXPECT_EQ(lines(form.Text2), (QStringList{u("开始识别:") + path, u("结束识别:") + path}));
    EXPECT_TRUE(tandrel.CallsStarting("XFSessionBegin").isEmpty());
}

// A run as `--asrtest=1 <file>` starts it, for 10 s: with a recognizer that
// cannot log in (no AppId), or with none at all (the system's own choice),
// no chunk is taken and the reader hands out the first one again and again.
// It goes into the fine record once, so the record stays within the
// recording's size; without a login the window says so and the run ends.
TEST_F(TestWindowTest, ARunWithoutARecognizerLoginKeepsTheFineRecordWithinTheRecording) {
    struct Case {
        bool systemLocal;
        std::int32_t kind;        // the engine kind the run takes
        const char* last;         // the window's last line, before the path
        qint64 fineBytes;         // the fine record's size
    };
    const Case cases[] = {
        {false, mASR::AsrXunfeiGrammar, "语音识别引擎未登录，无法识别:", 0},
        {true, mASR::AsrSystemLocal, "结束识别:", mPCM::MakeWavHeader(8000, 0).ToBytes().size() + mASR::kChunkBytes},  // its header and the first chunk
    };
    MXunFei::SetDefaultAppId(QString());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemLocal ? "no recognizer" : "no login");
        const QString base = "nologin-" + QString::number(++n);
        const QString path = makeRecording(base + ".wav", {u("你好")});
        mASR::SetUseSystemLocalASR(c.systemLocal);
        mASR::AsrSourceFile.clear();
        MMain::AsrEngine = mASR::AsrSystemLocal;  // what the switch sets
        MMain::AsrTestFile = path;
        FServer2 form;
        const int stop = plat::Loop().AddTimer(10000, [&] { form.cmdStop->click(); });
        form.Load();
        plat::Loop().RemoveTimer(stop);
        EXPECT_EQ(MMain::AsrEngine, c.kind);
        EXPECT_EQ(lines(form.Text2), (QStringList{u("开始识别:") + path, u(c.last) + path}));
        QDirIterator it(folder, {base + "-fine.pcm"}, QDir::Files, QDirIterator::Subdirectories);
        ASSERT_TRUE(it.hasNext());
        const QFileInfo fine(it.next());
        EXPECT_LE(fine.size(), QFileInfo(path).size());
        EXPECT_EQ(fine.size(), c.fineBytes);
        form.close();
    }
    mASR::SetUseSystemLocalASR(false);
}

// The window reads a chunk of 200 ms every 50 ms, so a pause in the
// recording lasts a quarter of its length: the utterance ends after 800 ms
// of it, a pause of 3.2 s in the file. Shorter pauses keep one utterance.
TEST_F(TestWindowTest, AnUtteranceEndsAfter800msOfSilence) {
    struct Case {
        double pause;  // seconds of silence in the file between the two phrases
        QStringList printed;
    };
    const Case cases[] = {
        {2.0, {u("讯飞识别结果:甲乙")}},
        {2.6, {u("讯飞识别结果:甲乙")}},
        {3.0, {u("讯飞识别结果:甲乙")}},
        {3.6, {u("讯飞识别结果:甲"), u("讯飞识别结果:乙")}},
        {4.0, {u("讯飞识别结果:甲"), u("讯飞识别结果:乙")}},
        {4.6, {u("讯飞识别结果:甲"), u("讯飞识别结果:乙")}},
    };
    MMain::AsrEngine = 0;
    MXunFei::xfyunEOSTimeoutMs = 3000;  // the window's own value counts
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pause);
        msc.Reset();
        tandrel.Reset();
        mASR::AsrSourceFile.clear();  // the option's run at load finds no file
        const QString path = folder + "/pause.wav";
        writeRecording(path, silence(0.6) + voice("hello there") + silence(c.pause) + voice("see you") + silence(5),
                       {u("甲"), u("乙")});
        MMain::AsrTestFile = path;
        FServer2 form;
        form.Load();
        const QStringList out = lines(form.Text2);
        EXPECT_EQ(out.mid(1, out.size() - 2), c.printed);
        EXPECT_EQ(MXunFei::xfyunEOSTimeoutMs, 800);
        form.close();
        MXunFei::xfyunEOSTimeoutMs = 3000;
    }
}

// An utterance whose final text is empty still prints its line.
TEST_F(TestWindowTest, AnEmptyFinalTextPrintsTheLabelAlone) {
    const QString path = makeRecording("quiet-words.wav", {""});
    MMain::AsrEngine = 0;
    MMain::AsrTestFile = path;
    FServer2 form;
    form.Load();
    EXPECT_EQ(lines(form.Text2), (QStringList{u("开始识别:") + path, u("讯飞识别结果:"), u("结束识别:") + path}));
    form.close();
}

TEST_F(TestWindowTest, TheLastFolderIsRememberedAndListsOnlyRecordings) {
    for (const char* f : {"a.pcm", "b.wav", "c.ogg", "d.txt", "e.mp3"}) writeAll(folder + "/" + f, "x");
    plat::forms::SaveSetting("PLVVostrelServer", "Setting", "TestPath", folder);
    MMain::AsrEngine = 0;
    FServer2 form;
    form.Load();
    EXPECT_EQ(form.File1->Path(), folder);
    QStringList names;
    for (int i = 0; i < form.File1->count(); ++i) names << form.File1->item(i)->text();
    EXPECT_EQ(names, (QStringList{"a.pcm", "b.wav", "c.ogg"}));
    // Typing an existing file's path moves both lists to its folder.
    QDir().mkpath(p("other"));
    writeAll(p("other/x.wav"), "x");
    form.txtPath->setText(p("other/x.wav"));
    EXPECT_EQ(form.File1->Path(), p("other"));
    EXPECT_EQ(form.Dir1->Path(), p("other"));
    form.txtPath->setText(p("other/none.wav"));
    EXPECT_EQ(form.File1->Path(), p("other"));
    // A recording made there since is listed once its path is typed, though
    // both lists already show that folder.
    writeAll(p("other/y.pcm"), "x");
    form.txtPath->setText(p("other/y.pcm"));
    names.clear();
    for (int i = 0; i < form.File1->count(); ++i) names << form.File1->item(i)->text();
    EXPECT_EQ(names, (QStringList{"x.wav", "y.pcm"}));
    form.close();
    EXPECT_EQ(plat::forms::GetSetting("PLVVostrelServer", "Setting", "TestPath"), p("other"));
}

TEST_F(TestWindowTest, AnUpperCaseOggIsTakenAsItIs) {
    QString path = makeRecording("CALL.OGG", {u("你好")});
    MMain::AsrEngine = 0;
    MMain::AsrTestFile = path;
    FServer2 form;
    form.Load();
    EXPECT_EQ(lines(form.Text2).value(0), u("开始识别:") + path);
    EXPECT_FALSE(QFileInfo::exists(folder + "/CALL.pcm"));
}

TEST_F(TestWindowTest, AChosenOggIsConvertedFirst) {
    QFile::link("/usr/bin/ffmpeg", p("ffmpeg"));
    QString wav = folder + "/talk.wav";
    run("sox", {"-n", "-r", "8000", "-c", "1", wav, "synth", "1", "sine", "440"});
    run("sox", {wav, folder + "/talk.ogg"});
    QFile::remove(wav);
    ASSERT_TRUE(QFileInfo::exists(folder + "/talk.ogg"));
    MMain::AsrEngine = 0;
    FServer2 form;
    form.Load();
    form.File1->SetPath(folder);
    ASSERT_EQ(form.File1->count(), 1);
    form.File1->setCurrentRow(0);
    form.File1_DblClick();
    EXPECT_EQ(mASR::AsrSourceFile, folder + "/talk.pcm");
    EXPECT_EQ(form.txtPath->text(), folder + "/talk.pcm");
    EXPECT_EQ(lines(form.Text2).value(0), u("开始识别:") + folder + "/talk.pcm");
    EXPECT_NEAR(QFileInfo(folder + "/talk.pcm").size(), 16000, 400);
}

}  // namespace
