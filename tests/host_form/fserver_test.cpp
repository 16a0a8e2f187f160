// The main form's shell, offscreen, on the virtual-time loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/prompter.h"
#include "platform/forms/qt_prompter.h"
#include "platform/forms/settings.h"
#include "platform/forms/twips.h"
#include "platform/winsock/winsock.h"
#include "service/client_server/socket_server.h"
#include "service/foundation/console.h"
#include "service/foundation/dictionary.h"
#include "service/host/crash_filter.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mpcm.h"
#include "tests/host_form/form_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/log_lines.h"

namespace {

// The expected captions are Chinese literals in UTF-8 source, so they go through fromUtf8;
// fromLatin1 would turn each of their bytes into a separate character.
QString U(const char* s) { return QString::fromUtf8(s); }

// The access bits of a file or folder, -1 when it is not there.
int modeOf(const QString& path) {
    // The mask drops the file type bits: a folder whose st_mode is 040700 gives 0700, which the
    // tests compare directly. No masked value can be negative, so -1 cannot pass for a mode.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Thrown by the exit hook that SetUp installs, in place of ending the process. A test that expects
// an end catches it and reads the exit code; anywhere else it fails the test as an unexpected
// exception.
struct Exited {
    int code;
};

// Each test builds its form with make() when it has to act before the load, or with load() when it
// wants the form running. The settings that the load reads, such as MMain's statics, must be in
// place before either Load runs.
class FServerTest : public FormTestBase {
protected:
    // Tick 5000123 (its last three digits 123), local time 14:07:09.
    FServerTest() : FormTestBase(5000123, {2024, 3, 5, 14, 7, 9, 0}) {}
    // Owned by the fixture, so the form outlives the test body and goes in TearDown. Forms made by
    // ShowMainForm or MainProc are not held here; those tests delete them through
    // FServer::Instance().
    std::unique_ptr<FServer> form;

    void SetUp() override {
        FormTestBase::SetUp();
        // The load starts the client server: on a port of the test's, with
        // its socket events left unpolled so that the load's lines are fixed.
        plat::ws::SetManualPolling(true);
        // The load opens the server on this port, so it has to be set before any form is loaded. A
        // free port keeps a run from colliding with a service or another test on the same machine.
        MMain::ServicePort = testnet::FreePort();
        UseTestLog();
        MMain::OpenLogFile();
        // Throwing brings control back to the test at the point where the process would have
        // ended. The code after that point in the form does not run, just as with a real exit.
        modSystemExecption::SetExitProcessForTests([](int code) { throw Exited{code}; });
    }
    void TearDown() override {
        // The form goes first, while the loop, folders and log that the base class set up are
        // still there for its destructor.
        form.reset();
        plat::forms::RemoveQtPrompter();
        modSystemExecption::SetExitProcessForTests({});
        FormTestBase::TearDown();
    }

    // The new form is built before the assignment destroys the old one, so two would exist for a
    // moment. Tests that loop over cases therefore call form.reset() at the end of each round.
    FServer& make() {
        form = std::make_unique<FServer>();
        return *form;
    }
    // Loads the form; the clock is set back to before the server start's
    // 3000 ms wait, so what follows is stamped as at the start.
    FServer& load() {
        // If the load ends the process, Exited leaves from here: the clock is not set back, but
        // form already holds the object, so TearDown still destroys it.
        make().Load();
        loop.SetTick(5000123);
        loop.SetLocalTime({2024, 3, 5, 14, 7, 9, 0});
        return *form;
    }
    // The log's lines without their time stamp and revision.
    QStringList logTexts() {
        // Each log line is stamp, revision and text, parted by tabs, as in "20240305 140709", the
        // revision, then the message. The prefix is checked against the virtual clock and then cut
        // off, so the tests compare just the text.
        QStringList out;
        // 14:07:09, or later by the server starts' waits
        const QRegularExpression prefix("^20240305 140[78][0-5][0-9]\t" + QString::number(modTrace::Revision()) + '\t');
        // The file holds ANSI bytes with CR LF ends, so it is decoded before it is split. Skipping
        // empty parts drops the piece after the final line end.
        for (const QString& line : plat::FromAnsi(LogFileBytes()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(prefix.match(line).hasMatch()) << line.toStdString();
            // Takes everything from the third field on, so a message that contains tabs itself
            // stays whole; the version line in the MainProc test relies on this.
            out << line.section('\t', 2);
        }
        return out;
    }
    // QPlainTextEdit hands its text back with single line feeds, whatever the log file or the
    // console gets, so the split is on '\n' here.
    QStringList boxLines() { return form->txtOutput->toPlainText().split('\n', Qt::SkipEmptyParts); }
};

// Push buttons, check boxes and radio buttons all match as QAbstractButton. A widget of another
// kind gives a null string, which compares equal to "", so the case table uses nullptr where the
// text is not to be checked.
QString textOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return {};
}

TEST_F(FServerTest, ControlsHaveTheirNamesCaptionsAndStateAfterLoad) {
    FServer& f = load();
    struct Case {
        const char* name;
        const char* kind;
        const char* text;  // nullptr: not checked
        bool visible;
        bool enabled;
    };
    // The state after the load, not the design: several of these controls are visible until Load
    // hides them, and Command1 has another caption before it. DesignTimeStateBeforeTheLoad checks
    // the other side.
    const Case cases[] = {
        {"frmDevices", "QGroupBox", "检测设备类型", true, true},
        {"lblDevices", "QLabel", "指定子佩设备：", true, true},
        {"cboDevices", "QComboBox", "", false, true},
        {"lblDevice", "QLabel", "设备未初始化", true, true},
        {"lblPrompt", "QLabel", "设备待检测...", true, true},
        {"imgPhoneBad", "QLabel", nullptr, true, true},
        {"imgPhoneGood", "QLabel", nullptr, false, true},
        {"imgOffhook", "QLabel", nullptr, false, true},
        {"imgOffHook2", "QLabel", nullptr, false, true},
        {"imgCalling", "QLabel", nullptr, false, true},
        {"imgRing", "QLabel", nullptr, false, true},
        {"imgRing2", "QLabel", nullptr, false, true},
        {"lblDeviceNumber", "QLabel", "本机设备号码未设置", false, true},
        {"Label2", "QLabel", "拨打号码:", true, true},
        {"txtNumber", "QLineEdit", "10086", true, true},
        {"cmdDial", "QPushButton", "拨号", true, false},
        {"cmdHangUp", "QPushButton", "挂断", true, true},
        {"cmdOffhook", "QPushButton", "接听", false, true},
        {"cmdHandOn", "QPushButton", "摘机", false, true},
        {"cmdHandOff", "QPushButton", "挂机", false, true},
        {"chkPlayOnline", "QCheckBox", "播放到线路", false, true},
        {"picRecord", "QFrame", nullptr, false, true},
        {"Label3", "QLabel", "本地录音保存磁盘：", false, true},
        {"Drive1", "QComboBox", nullptr, false, false},
        {"lblRecordFolder", "QLabel", nullptr, false, true},
        {"cmdPlay", "QPushButton", "播放录音", false, true},
        {"cmdStopPlay", "QPushButton", "停止播放", false, false},
        {"cmdOpenFolder", "QPushButton", "打开目录", false, true},
        {"lblLog", "QLabel", "日志消息:", true, true},
        {"txtOutput", "QPlainTextEdit", nullptr, true, true},
        {"Text2", "QPlainTextEdit", "", true, true},
        {"Frame1", "QGroupBox", "语音识别引擎", false, true},
        {"optXunfei", "QRadioButton", "讯飞", false, true},
        {"optAli", "QRadioButton", "阿里云", false, true},
        {"cmdShowDebug", "QPushButton", "打开日志", true, true},
        {"Command1", "QPushButton", "调试模式", true, true},
        {"cmdTest", "QPushButton", "测试假死", true, true},
        {"cmdReinstallDriver", "QPushButton", "重新安装驱动", false, true},
        {"Command2", "QPushButton", "Command2", false, true},
        {"cmdMicVolmeUp", "QPushButton", "^", true, true},
        {"cmdMicVolumeDown", "QPushButton", "v", true, true},
        {"cmdSpkVolumnUp", "QPushButton", "^", true, true},
        {"cmdSpkVolumeDown", "QPushButton", "v", true, true},
    };
    for (const Case& c : cases) {
        // Searching by object name proves that the name is set and that it is unique. The device
        // options would fail this with five hits, which is why they are checked apart.
        auto found = f.findChildren<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_EQ(found.size(), 1) << c.name;
        QWidget* w = found[0];
        // inherits() also accepts subclasses, so a control may be a specialised widget as long as
        // it is of the expected Qt kind.
        EXPECT_TRUE(w->inherits(c.kind)) << c.name << " is " << w->metaObject()->className();
        if (c.text) {
            EXPECT_EQ(textOf(w), U(c.text)) << c.name;
        }
        // The form is not shown in this test, so isVisible() would be false for every child.
        // isVisibleTo() asks whether the control would be seen if the form were.
        EXPECT_EQ(w->isVisibleTo(&f), c.visible) << c.name;
        EXPECT_EQ(w->isEnabled(), c.enabled) << c.name;
    }
    // The device options: a control array, 0 selected, only 0, 2 and 4 shown.
    const char* opts[] = {"全部", "Pelvanto手机盒", "子佩系列语音盒", "杭普语音盒", "SIP软电话"};
    ASSERT_EQ(f.findChildren<QRadioButton*>(QStringLiteral("optDeviceOpts")).size(), 5);
    for (int i = 0; i < 5; ++i) {
        QRadioButton* o = f.optDeviceOpts(i);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->text(), U(opts[i]));
        // All five buttons share one object name, so the Index property is what tells the members
        // of the array apart.
        EXPECT_EQ(o->property("Index").toInt(), i);
        EXPECT_EQ(o->isChecked(), i == 0);
        EXPECT_EQ(o->isVisibleTo(&f), i == 0 || i == 2 || i == 4) << i;
    }
    EXPECT_TRUE(f.txtOutput->isReadOnly());
    EXPECT_EQ(f.txtOutput->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(f.txtOutput->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_DOUBLE_EQ(f.lblDevice->font().pointSizeF(), 12.0);
    EXPECT_DOUBLE_EQ(f.lblPrompt->font().pointSizeF(), 10.5);
    EXPECT_DOUBLE_EQ(f.font().pointSizeF(), 9.0);
    // families() gives the names asked for, not the font found on the machine, so this holds even
    // where that font is not installed. value(0) gives an empty string for an empty list instead
    // of failing hard.
    EXPECT_EQ(f.font().families().value(0), U("微软雅黑"));
    EXPECT_EQ(f.txtOutput->font().families().value(0), U("宋体"));
}

// Uses make() alone, so that what the load changes can be told from what the constructor sets. The
// record area, the hand-on button, the number label and option 1 are visible here and hidden once
// loaded.
TEST_F(FServerTest, DesignTimeStateBeforeTheLoad) {
    FServer& f = make();
    EXPECT_FALSE(f.Loaded());
    EXPECT_FALSE(plat::forms::FormLoaded(&f));
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.windowTitle(), U("Vostrel服务"));
    EXPECT_EQ(f.Command1->text(), U("测试"));
    EXPECT_TRUE(f.picRecord->isVisibleTo(&f));
    EXPECT_TRUE(f.cmdHandOn->isVisibleTo(&f));
    EXPECT_TRUE(f.lblDeviceNumber->isVisibleTo(&f));
    EXPECT_TRUE(f.optDeviceOpts(1)->isVisibleTo(&f));
    EXPECT_FALSE(f.cmdOffhook->isVisibleTo(&f));
    EXPECT_EQ(f.lblLog->y(), plat::forms::TwipsToPixels(5880));
}

TEST_F(FServerTest, TimersHaveTheirIntervalsAndStartEnabledOnlyAsDesigned) {
    FServer& f = load();
    struct Case {
        plat::forms::Timer* t;
        const char* name;
        std::uint32_t interval;
        bool enabled;
    };
    const Case cases[] = {{f.tmrDeferTimer(0), "tmrDeferTimer", 1000, false},
                          {f.tmrStartCheck, "tmrStartCheck", 500, false},
                          {f.tmrLineCheck, "tmrLineCheck", 50, false},
                          {f.tmrFlapImages, "tmrFlapImages", 500, false},
                          {f.tmrHeartbeat, "tmrHeartbeat", 1000, true},
                          {f.tmrHandleShakeChecked, "tmrHandleShakeChecked", 2000, false},
                          {f.tmrWavBufferRead, "tmrWavBufferRead", 1, false},
                          {f.tmrCheckNeedCut, "tmrCheckNeedCut", 500, false},
                          {f.tmrResumePlayLater, "tmrResumePlayLater", 3000, true}};
    for (const Case& c : cases) {
        ASSERT_NE(c.t, nullptr) << c.name;
        EXPECT_EQ(c.t->objectName(), QString::fromLatin1(c.name));
        EXPECT_EQ(c.t->Interval(), c.interval) << c.name;
        EXPECT_EQ(c.t->Enabled(), c.enabled) << c.name;
    }
    // The two timers enabled at the start have nothing to do (tmrHeartbeat's
    // tick is empty, tmrResumePlayLater has none): the loaded form, idle,
    // wakes for nothing, however long it waits.
    const std::uint64_t runs = loop.TimerRuns();
    loop.Advance(60000);
    EXPECT_EQ(loop.TimerRuns(), runs);
    // Members of the timer array are loaded on demand, still.
    plat::forms::Timer* t5 = f.tmrDeferTimer.Load(5);
    ASSERT_NE(t5, nullptr);
    EXPECT_EQ(t5->Index(), 5);
    EXPECT_EQ(t5->Interval(), 1000u);
    EXPECT_FALSE(t5->Enabled());
    int ticks = 0;
    t5->SetOnTimer([&] { ++ticks; });
    t5->SetInterval(1);
    t5->SetEnabled(true);
    // With the interval at 1 ms, three virtual milliseconds make exactly three ticks; with real
    // time the count could vary.
    loop.Advance(3);
    EXPECT_EQ(ticks, 3);
    // The handler refers to the local ticks, while the form lives on into TearDown, so the timer
    // is taken away before the test body ends.
    EXPECT_TRUE(f.tmrDeferTimer.Unload(5));
}

TEST_F(FServerTest, SizeIsFixedAndStatusControlsAreCentred) {
    FServer& f = load();
    // QWidget::size() leaves out the window frame, so the expected size is the converted twips
    // size less 16 pixels across and 39 down.
    const QSize inner(plat::forms::TwipsToPixels(8130) - 16, plat::forms::TwipsToPixels(10260) - 39);
    EXPECT_EQ(f.size(), inner);
    f.Show();
    QApplication::processEvents();
    // Integer division, so when the space left over is odd, the spare pixel ends up on the right:
    // 101 pixels free puts the control at x = 50.
    for (QWidget* w : {static_cast<QWidget*>(f.lblDevice), static_cast<QWidget*>(f.frmDevices),
                       static_cast<QWidget*>(f.imgPhoneBad), static_cast<QWidget*>(f.lblPrompt)})
        EXPECT_EQ(w->x(), (f.width() - w->width()) / 2) << w->objectName().toStdString();
    EXPECT_EQ(f.cmdReinstallDriver->x(), f.lblDevice->x());

    // A size change snaps back to the first size, even with the limits off.
    f.setMinimumSize(0, 0);
    f.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // With the limits in place Qt would clamp this resize to the fixed size and the form would get
    // no resize event. Once they are lifted, 700 by 400 really takes effect, and the form's own
    // handling has to put the size back.
    f.resize(700, 400);
    QApplication::processEvents();
    EXPECT_EQ(f.size(), inner);

    // After a caption change the rule centres again.
    f.lblDevice->resize(200, f.lblDevice->height());
    // Resizing a child sends no resize event to its parent, so the layout rule is called directly.
    // The reinstall button follows the label's left edge and is not centred by its own width.
    f.Form_Resize();
    EXPECT_EQ(f.lblDevice->x(), (f.width() - 200) / 2);
    EXPECT_EQ(f.cmdReinstallDriver->x(), f.lblDevice->x());
}

TEST_F(FServerTest, LoadMovesTheLogBoxUpAndMakesItTaller) {
    FServer& f = make();
    // Both heights are read before Load, because the load changes the log box; read afterwards,
    // the sum below would compare the result with itself.
    const int designHeight = f.txtOutput->height();
    const int recordHeight = f.picRecord->height();
    f.Load();
    EXPECT_EQ(f.lblLog->y(), f.picRecord->y());
    // The top, height and gap of 35 are added in twips and converted once. Converting each part on
    // its own could round differently and miss by a pixel.
    EXPECT_EQ(f.txtOutput->y(), plat::forms::TwipsToPixels(plat::forms::TopTwips(f.lblLog) +
                                                           plat::forms::HeightTwips(f.lblLog) + 35));
    // The log box takes over the room of the record area that the load hides: the label moves to
    // that area's top and the box grows by its full height. It must still end above Text2.
    EXPECT_EQ(f.txtOutput->height(), designHeight + recordHeight);
    EXPECT_LE(f.txtOutput->geometry().bottom(), f.Text2->y());
}

TEST_F(FServerTest, CaptionNamesTheDeviceAndTheInstanceOnlyWhenSet) {
    const QString base = U("Vostrel服务-版本:") + QString::number(modTrace::Revision());
    struct Case {
        const char* mac;
        int instance;
        QString caption;
    };
    // An instance number of 0 or below counts as not set: -1 gives the bare caption, just like 0.
    // When both parts are set, the device comes before the number.
    const Case cases[] = {{"", 0, base},
                          {"AB12", 0, base + U(" -设备:AB12")},
                          {"", 3, base + U(" -编号:3")},
                          {"AB12", 3, base + U(" -设备:AB12 -编号:3")},
                          {"", -1, base}};
    for (const Case& c : cases) {
        MMain::DeviceMac = QString::fromLatin1(c.mac);
        MMain::InstanceNo = c.instance;
        load();
        EXPECT_EQ(form->windowTitle(), c.caption) << c.mac << c.instance;
        form.reset();
    }
}

TEST_F(FServerTest, LoadTracesItsLinesInOrderAndSetsItsState) {
    MMain::DeviceMac = QStringLiteral("AB12");
    MMain::InstanceNo = 2;
    FServer& f = load();
    const QStringList want = {U("日志保存路径:") + MMain::LogFilePath, U("配置的设备的Mac地址:AB12, 端口:2"),
                              QStringLiteral("server is starting")};
    const QString started = U("Socket服务启动成功，服务端口: ") + QString::number(MMain::ServicePort);
    // The first three lines and the last one are fixed. Lines in between are left open, so a new
    // trace during the server start does not break this test.
    EXPECT_EQ(logTexts().mid(0, 3), want);
    EXPECT_EQ(logTexts().last(), started);
    // The box gets fewer lines than the log: the device line and "server is starting" go to the
    // log alone.
    EXPECT_EQ(boxLines(), (QStringList{U("日志保存路径:") + MMain::LogFilePath, started}));  // no stamps
    EXPECT_EQ(f.ServerPort(), MMain::ServicePort);
    EXPECT_EQ(f.mSpkLevel, 11);
    EXPECT_EQ(f.mMicLevel, 4);
    EXPECT_TRUE(f.delayDAR);
    EXPECT_EQ(f.mFilePlayVolumn, 100);
    EXPECT_EQ(f.mFileRecordVolumn, 100);
    EXPECT_EQ(f.mCheckVoiceMs, 100);
    EXPECT_EQ(f.mCheckSilcenceMs, 100);
    EXPECT_EQ(f.mSpeechTimeout, 10);
    EXPECT_FALSE(f.mMicIn);
    // The position in this list is the value of mState: 3 is WaitOffHook and 6 is Ring, the two
    // states in which the blink timer works. Inserting a name in the middle would shift the later
    // states.
    const QStringList names = {"Initializing", "NoRington", "Ready", "WaitOffHook", "Offhook",
                               "Calling", "Ring", "Initialized", "Conversation"};
    ASSERT_EQ(f.mStateNames.size(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.mStateNames.value(i), names[i]);
    const QString records = dir.path() + "/data/Pelvanto/Records/";
    EXPECT_EQ(f.mRecordFolder, records);
    // Recordings are private, so the folder must give access to its owner and nobody else.
    EXPECT_EQ(modeOf(records), 0700);
    EXPECT_EQ(f.lblRecordFolder->text(), U("保存路径：") + records);
    EXPECT_EQ(f.mOwnNumber, QString());
    EXPECT_EQ(FServer::Instance(), &f);
    EXPECT_TRUE(plat::forms::FormLoaded(&f));  // the Load of the controls that watch the form ran too
}

// The load's switches: the local SIP mode always, and in AI mode the
// microphone marked in, the dial-result recognition on and its fast
// hang-up off; without AI mode those three are left as they were.
TEST_F(FServerTest, AiModeMarksTheMicrophoneInAndSwitchesTheDialResultRecognition) {
    for (bool ai : {false, true}) {
        SCOPED_TRACE(ai ? "AI mode" : "no AI mode");
        MMain::OptAi = ai;
        // The flags start at the opposite of what AI mode should leave, so a load that did nothing
        // would be noticed. In the round without AI mode the same starting values show that they
        // were not touched.
        MMain::localSipMode = false;
        MMain::enableDAR = false;
        FServer& f = make();
        // A member of the form, so it can be set only between make() and Load(); that is why this
        // test does not use load().
        f.fastHangoffBaseOnDAR = true;
        f.Load();
        EXPECT_TRUE(MMain::localSipMode);
        EXPECT_EQ(f.mMicIn, ai);
        EXPECT_EQ(MMain::enableDAR, ai);
        EXPECT_EQ(f.fastHangoffBaseOnDAR, !ai);
        form.reset();
    }
}

TEST_F(FServerTest, OwnNumberComesFromThePerUserSettings) {
    // Stored before the form exists, because the load is what reads it. Without this entry the
    // number is empty and the label says it is not set.
    plat::forms::SaveSetting("PLVVostrelServer", "Setting", "DeviceNumber", "13800138000");
    FServer& f = load();
    EXPECT_EQ(f.mOwnNumber, QStringLiteral("13800138000"));
    EXPECT_EQ(f.lblDeviceNumber->text(), U("本机设备号码: 13800138000"));
}

TEST_F(FServerTest, RunningMarkerIsReportedAndLeftInPlace) {
    QFile marker(dir.path() + "/running.txt");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    load();
    // The second line of the box, after the log path. The stamp is the local time with the last
    // three digits of the tick as milliseconds, so tick 5000123 gives 14:07:09:123.
    EXPECT_EQ(boxLines().value(1), U("14:07:09:123 上次服务进程非自然退出，已清理残留"));
    EXPECT_TRUE(QFile::exists(dir.path() + "/running.txt"));
}

TEST_F(FServerTest, LogBoxShowsStampedMessagesAndPlainPrints) {
    FServer& f = load();
    f.showMsg(U("来电 13800138000"), true);
    // With false as its second argument the text reaches neither the box nor the log: the five box
    // lines and the last four log lines below leave no place for it.
    f.showMsg(QStringLiteral("not shown"), false);
    f.PrintInForm(QStringLiteral("plain line"));
    loop.Advance(2);  // tick ...125
    // load() does not set this flag; in the real start ShowMainForm does. It is set by hand so
    // that ShowMessage finds the main form ready.
    MMain::MainFormLoaded = true;
    MMain::ShowMessage(U("设备已连接"));
    const QStringList box = boxLines();
    ASSERT_EQ(box.size(), 5);  // the load's two lines first
    EXPECT_EQ(box[2], U("14:07:09:123 来电 13800138000"));
    EXPECT_EQ(box[3], QStringLiteral("plain line"));
    EXPECT_EQ(box[4], U("14:07:09:125 设备已连接"));
    // The caret is at the end, so the box shows its last line.
    EXPECT_TRUE(f.txtOutput->textCursor().atEnd());
    const QStringList log = logTexts();
    // ShowMessage leaves two log lines, first its bare text and then the stamped line that the box
    // shows. showMsg and PrintInForm leave one each, which makes four for three messages.
    const QStringList tail = log.mid(log.size() - 4);
    EXPECT_EQ(tail, (QStringList{U("14:07:09:123 来电 13800138000"), QStringLiteral("plain line"), U("设备已连接"),
                                 U("14:07:09:125 设备已连接")}));
}

TEST_F(FServerTest, LogBoxLinesGoToTheConsoleWithLineEnds) {
    FServer& f = load();
    // A pipe stands in for the console. The few bytes written fit in its buffer, so the writes do
    // not block although nothing reads until the end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    MConsole::SetConsoleHandle(fds[1]);
    f.showMsg(U("来电"), true);
    f.PrintInForm(QStringLiteral("plain line"));
    // While quitting, printed lines are dropped, so "late" must be missing from the bytes read.
    // The flag is cleared again so that the rest of the test sees a running service.
    MMain::Quitting = true;
    f.PrintInForm(QStringLiteral("late"));
    MMain::Quitting = false;
    // The console lets go of the descriptor before it is closed; otherwise later output would go
    // to a closed descriptor, or to another file that has been given the same number.
    MConsole::SetConsoleHandle(0);
    ::close(fds[1]);
    // The write end has to be closed by now: read() returns 0 only when no writer is left, and
    // with one still open the loop below would wait for ever.
    QByteArray got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<int>(n));
    ::close(fds[0]);
    // The console gets ANSI text with CR LF, while the same lines in the box are split by a bare
    // line feed.
    EXPECT_EQ(got, plat::ToAnsi(U("14:07:09:123 来电\r\nplain line\r\n")));
}

TEST_F(FServerTest, CloseBoxHidesTheWindowAndTheServiceGoesOn) {
    FServer& f = load();
    f.Show();
    ASSERT_TRUE(f.isVisible());
    // An end of the process would show up here as Exited, so a close that returns normally proves
    // that the service was not stopped.
    EXPECT_NO_THROW(f.close());
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.Loaded());
    EXPECT_FALSE(MMain::Quitting);
    EXPECT_FALSE(logTexts().contains(QStringLiteral("start exit process")));
    f.Show();  // shown again later
    EXPECT_TRUE(f.isVisible());
}

TEST_F(FServerTest, UnloadEndsTheProcessWithCodeZeroAfterItsLastLine) {
    for (int mode : {FServer::vbFormCode, FServer::vbAppWindows, FServer::vbAppTaskManager}) {
        // The previous round left this set, and a form loaded while quitting unloads at once, so
        // the exception would come out of load() and outside the try block.
        MMain::Quitting = false;
        FServer& f = load();
        int code = -1;
        try {
            f.Unload(mode);
        } catch (const Exited& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 0) << mode;
        EXPECT_TRUE(MMain::Quitting);
        EXPECT_EQ(logTexts().last(), QStringLiteral("start exit process"));
        // Once ending, the log view takes nothing more.
        const int lines = logTexts().size();
        // Exited unwound out of Unload, so the form object still exists and can be called. Both
        // ways into the log view must now leave the file and the box alone.
        f.showMsg(QStringLiteral("late"), true);
        f.PrintInForm(QStringLiteral("late"));
        EXPECT_EQ(logTexts().size(), lines);
        EXPECT_FALSE(f.txtOutput->toPlainText().contains(QStringLiteral("late")));
        form.reset();
    }
}

// The hidden reinstall button unloads the form: the process ends before
// any library is written.
TEST_F(FServerTest, ReinstallButtonEndsTheProcessBeforeItInstallsAnything) {
    FServer& f = load();
    int code = -1;
    try {
        // The button's signal, not click(): the end unwinds through what
        // the click runs, and Qt's widget code does not unwind cleanly.
        emit f.cmdReinstallDriver->clicked(false);
    } catch (const Exited& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(MMain::Quitting);
    EXPECT_EQ(logTexts().last(), QStringLiteral("start exit process"));
    // The missing files show that the process ended before the install step, not after it: the
    // handler would have left them in the program folder.
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + MMain::kUnzipLibraryFile));
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + MMain::kSkinLibraryFile));
}

TEST_F(FServerTest, LoadWhileQuittingUnloadsAtOnce) {
    MMain::Quitting = true;
    int code = -1;
    try {
        load();
    } catch (const Exited& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 0);
    // The whole log is this one line: even the log path, otherwise the first line of a load, is
    // not traced, so the quitting check comes before everything that logs.
    EXPECT_EQ(logTexts(), QStringList{QStringLiteral("start exit process")});
}

TEST_F(FServerTest, BlinkTimerAlternatesTheImagesOfWaitOffHookAndRing) {
    FServer& f = load();
    struct Case {
        int state;
        QLabel* first;
        QLabel* second;
    };
    const Case cases[] = {{3, f.imgOffHook2, f.imgOffhook}, {6, f.imgRing2, f.imgRing}};
    // The load leaves this timer off. Its interval is 500 ms, so each Advance(500) below is one
    // tick and the 2000 ms at the end are four.
    f.tmrFlapImages->SetEnabled(true);
    for (const Case& c : cases) {
        f.mState = c.state;
        for (int tick = 0; tick < 4; ++tick) {
            loop.Advance(500);
            // The form's own flag says which image is due, so the test does not depend on where
            // the blinking starts or on the ticks of the case before.
            bool toggle = f.mFlapToggle;
            EXPECT_EQ(c.first->isVisibleTo(&f), toggle) << c.state << " tick " << tick;
            EXPECT_EQ(c.second->isVisibleTo(&f), !toggle) << c.state << " tick " << tick;
        }
        // A tick touches just the pair of the current state, so the images of this one would stay
        // as they are and spoil the check for other states further down.
        c.first->hide();
        c.second->hide();
    }
    // In other states nothing changes.
    f.mState = 2;
    loop.Advance(2000);
    for (QLabel* l : {f.imgOffhook, f.imgOffHook2, f.imgRing, f.imgRing2}) EXPECT_FALSE(l->isVisibleTo(&f));
    EXPECT_TRUE(f.imgPhoneBad->isVisibleTo(&f));
}

TEST_F(FServerTest, LogFolderFollowsTheMode) {
    struct Case {
        bool ai;
        int kind;
        QString folder;
    };
    // Without AI mode the device kind does not matter: 0 and 4 give the same folder beside the
    // program. With it, kind 4 leads to JqSip and kind 1 to JqNode below the configuration folder.
    const Case cases[] = {{false, 0, dir.path() + "/logs"},
                          {false, 4, dir.path() + "/logs"},
                          {true, 4, dir.path() + "/cfg/JqSip/logs"},
                          {true, 1, dir.path() + "/cfg/JqNode/logs"}};
    FServer& f = load();
    for (const Case& c : cases) {
        MMain::OptAi = c.ai;
        MMain::DeviceKind = c.kind;
        EXPECT_EQ(f.GetLogFileFolder(), c.folder);
        EXPECT_TRUE(QDir(c.folder).exists());
    }
}

TEST_F(FServerTest, RelativeDataFoldersAreIgnoredForRecordsAndLogs) {
    // XDG base folders must be absolute: relative values fall back to the
    // defaults below the home folder, as every other user of them does.
    struct HomeBack {
        // Read when back is constructed, before HOME is changed. The destructor puts it back on
        // every way out of the test, so later tests do not use this temporary folder as home.
        QByteArray home = qgetenv("HOME");
        ~HomeBack() { qputenv("HOME", home); }
    } back;
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_DATA_HOME", "rel/data");
    qputenv("XDG_CONFIG_HOME", "rel/cfg");
    FServer& f = load();
    // The fallback is $HOME/.local/share for data and, further down, $HOME/.config for
    // configuration, with HOME pointing into the test's folder so that nothing is written to the
    // real one.
    EXPECT_EQ(f.mRecordFolder, dir.path() + "/.local/share/Pelvanto/Records/");
    MMain::OptAi = true;
    MMain::DeviceKind = 4;
    EXPECT_EQ(f.GetLogFileFolder(), dir.path() + "/.config/JqSip/logs");
}

TEST_F(FServerTest, FreezeTestAsksFirstAndACancelDoesNothing) {
    FServer& f = load();
    // The freeze really blocks the thread, so it is cut to 30 ms here to keep the test short. The
    // value also appears in the trace line checked below.
    f.mFreezeMs = 30;
    f.cmdTest->click();  // hidden: the box is traced and Cancel is its answer
    EXPECT_FALSE(logTexts().join('\n').contains(QStringLiteral("freeze test")));
    QString asked;
    plat::SetPromptHandler([&](const plat::Prompt& p) {
        asked = p.text;
        EXPECT_EQ(p.buttons, plat::MB_OKCANCEL);
        return int(plat::IDOK);
    });
    // click() runs its handler before it returns, so the prompt has been answered and the freeze
    // is over when the log is read.
    f.cmdTest->click();
    EXPECT_EQ(asked, U("此按钮用来模拟高CPU占用假死状态，确认要执行吗？"));
    const QStringList log = logTexts();
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{QStringLiteral("freeze test: the UI thread is busy for 30 ms"), QStringLiteral("freeze test: over")}));
}

TEST_F(FServerTest, DebugButtonRunsTheCloudSelfTest) {
    FServer& f = load();
    // Starts at 0 so that the value 1 expected after the click can have come only from the self
    // test.
    MMain::AsrEngine = 0;
    modAliyunASR::SetDefaultKeyPair20("LTAI4Gdefault020", QString(30, 't'));
    // The recording the setting names, relative to the program folder.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/rec"));
    QFile recording(dir.path() + "/rec/self.wav");
    ASSERT_TRUE(recording.open(QIODevice::WriteOnly));
    recording.write(QByteArray(80 + 3200 * 3, '\0'));
    recording.close();
    f.SessionConfig->Item(rt::Value("aliyunSelfTestFile"), rt::Value("rec/self.wav"));
    f.ApplySettings(false);
    // The setting is relative, "rec/self.wav", and ApplySettings resolves it against the program
    // folder, so the result does not depend on the working directory.
    EXPECT_EQ(modAliyunASR::SelfTestFile, dir.path() + "/rec/self.wav");
    f.Command1->click();
    // The self test's switches, its login failing without the cloud library
    // in the program folder, and its own trace of the failed run.
    EXPECT_TRUE(MMain::UseAli20);
    EXPECT_TRUE(MMain::SipMode);
    EXPECT_EQ(MMain::AsrEngine, 1);
    const QStringList log = logTexts();
    EXPECT_TRUE(log.contains(U("阿里组件初始化失败！err:53"))) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(QRegularExpression("^AliyunSelfTest\t")).size(), 1);
    // The speech modules keep their state outside the form, so destroying the form does not clear
    // it. Without these resets the engine and the failed run would carry over into later tests.
    modAliyunASR::ResetState();
    mASR::ResetState();
    mPCM::ResetState();
}

TEST_F(FServerTest, HiddenSecondDialButtonActsAsTheDialButton) {
    FServer& f = load();
    int dials = 0;
    QObject::connect(f.cmdDial, &QPushButton::clicked, [&] { ++dials; });
    // QAbstractButton::click() does nothing on a disabled button, and cmdDial is disabled after
    // the load. Command2 therefore has to reach the dial action without a plain click() on it.
    f.Command2->click();
    EXPECT_EQ(dials, 1);  // even though the dial button is disabled
}

TEST_F(FServerTest, OwnNumberInputChecksShortNumbers) {
    FServer& f = load();
    // The length rule applies to digits: "12345" with five is refused and "123456" with six is
    // taken, while "abc" passes although it is shorter. An empty number passes too and leaves the
    // label with nothing after the colon.
    struct Case {
        const char* current;
        bool ok;
        const char* label;
    };
    // Without a dialog the answer is the current number.
    const Case cases[] = {{"12345", false, "本机设备号码未设置"},
                          {"123456", true, "本机设备号码: 123456"},
                          {"abc", true, "本机设备号码: abc"},
                          {"", true, "本机设备号码: "}};
    QStringList boxes;
    plat::SetPromptHandler([&](const plat::Prompt& p) {
        // The icon is folded into the text, so one list comparison checks how many boxes came up,
        // their wording and that they are warnings.
        boxes << p.text + (p.icon == plat::MB_ICONWARNING ? " (warning)" : "");
        return int(plat::IDOK);
    });
    for (const Case& c : cases) {
        boxes.clear();
        f.mOwnNumber = QString::fromLatin1(c.current);
        EXPECT_EQ(f.InputDeviceNumber(), c.ok) << c.current;
        EXPECT_EQ(f.lblDeviceNumber->text(), U(c.label));
        // A short number is refused with a warning box.
        EXPECT_EQ(boxes, c.ok ? QStringList() : QStringList{U("输入号码格式错误，请重新输入 (warning)")}) << c.current;
    }
    // The handler refers to the local boxes, so it is removed here. It also leaves AskDeviceNumber
    // without a dialog: "12" would be refused again at each try, and the call has to give up.
    plat::SetPromptHandler({});
    f.mOwnNumber = QStringLiteral("12");
    EXPECT_FALSE(f.AskDeviceNumber());  // no endless asking without a dialog
}

TEST_F(FServerTest, ShownWindowRendersToAPicture) {
    // Stops at once when no Chinese font is installed, with the reason in the message; the pixel
    // check below would otherwise fail without saying why.
    ASSERT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        << "no font with Chinese glyphs (fonts-wqy-microhei)";
    FServer& f = load();
    f.showMsg(U("设备已连接"), true);
    f.PrintInForm(U("Socket服务启动成功，服务端口: 30358"));
    f.Show();
    QApplication::processEvents();
    QImage img = f.grab().toImage();
    ASSERT_FALSE(img.isNull());
    // The image is measured in device pixels and the form in logical ones. At a ratio of 2 the
    // image is twice as large each way, so it is divided back before the comparison.
    EXPECT_EQ(img.size() / img.devicePixelRatio(), f.size());
    const QString path = QDir::currentPath() + "/fserver-window.png";
    ASSERT_TRUE(img.save(path, "PNG"));
    EXPECT_GT(QFileInfo(path).size(), 1000);
    // The status caption is drawn: its area holds more than its background.
    QRect r = f.lblDevice->geometry();
    // The background is sampled one pixel inside the label's corner, where no glyph is expected.
    // Each pixel of another colour counts as ink, including the smoothed edges of the text.
    const QRgb bg = img.pixel(r.left() + 1, r.top() + 1);
    int ink = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ink += img.pixel(x, y) != bg;
    // A low bar on purpose: it tells drawn text from an empty label without fixing the exact
    // rendering, which differs with font and platform.
    EXPECT_GT(ink, 50);
}

}  // namespace

namespace {

TEST_F(FServerTest, StartUpShowsTheFormOnlyWhenAsked) {
    struct Case {
        const char* command;
        bool marker;  // show.txt in the program folder
        bool shown;
    };
    // The command has to be exactly "show": "Show" leaves the form hidden. The marker file works
    // on its own and also wins over another command, as the "hide" row shows.
    const Case cases[] = {{"show", false, true}, {"Show", false, false}, {"", true, true},
                          {"", false, false},    {"hide", true, true}};
    for (const Case& c : cases) {
        MMain::StartCommand = QString::fromLatin1(c.command);
        MMain::MainFormLoaded = false;
        QFile marker(dir.path() + "/show.txt");
        // The program folder is the same for all rounds, so the marker is created or removed each
        // time; one left from an earlier case would show the form when it should stay hidden.
        if (c.marker) {
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.close();
        } else {
            marker.remove();
        }
        MMain::ShowMainForm();
        FServer* f = FServer::Instance();
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(MMain::MainFormLoaded);
        EXPECT_TRUE(f->Loaded()) << c.command;
        EXPECT_EQ(f->isVisible(), c.shown) << c.command << " " << c.marker;
        // ShowMainForm made this form and the fixture does not hold it, so it is deleted here. The
        // next line checks that the destructor clears Instance(), so the next round's pointer is a
        // fresh form.
        delete f;  // the service keeps it for its whole life
        EXPECT_EQ(FServer::Instance(), nullptr);
    }
    // The log runs on through all five rounds, and each of them started the server, including
    // those where the form stayed hidden.
    EXPECT_EQ(logTexts().count(QStringLiteral("server is starting")), 5);
}

}  // namespace

namespace {

// The client routes on the real form: a makeCall without "cid" keeps the
// last one for the recording notifications, and a notification while no
// client is connected is traced and sent nowhere.
TEST_F(FServerTest, AMakeCallWithoutCidReusesTheLastOneAndANotificationWithoutClientsIsOnlyTraced) {
    FServer& f = load();
    ASSERT_NE(f.mSocketServer, nullptr);
    ASSERT_TRUE(f.mSocketServer->mNotifyClients.Keys().empty());
    f.ProcessMessage(1, R"({"t":4,"r":"makeCall","i":1,"m":1,"b":{"to":"10086","cid":"x1"}})");
    // This second call has no "cid". mCid must still be "x1" afterwards, so a missing field leaves
    // the old value instead of clearing it.
    f.ProcessMessage(1, R"({"t":4,"r":"makeCall","i":2,"m":1,"b":{"to":"10010"}})");
    EXPECT_EQ(f.mCid, "x1");
    f.NotifyStartRecord();
    // Exactly one line means that the two makeCall messages sent no notification; the one found
    // comes from NotifyStartRecord.
    const QStringList lines = logTexts().filter("NotifyClient:");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(R"(NotifyClient:{"type":4,"route":"onStartRecord", "code":200, "body":{"from":)"))
        << lines[0].toStdString();
    // The cid in the notification comes from the first call, although the last call was to another
    // number.
    EXPECT_TRUE(lines[0].contains(R"(, "cid":"x1","url64":)")) << lines[0].toStdString();
    EXPECT_EQ(f.mSocketServer->mNotifyClients.Count(), 0);
}

}  // namespace

namespace {

// Start-up through MainProc: the switches, the verbose rule, the save path
// with its final separator becoming the data folder, the daily log.
TEST_F(FServerTest, MainProcTakesTheSwitchesTheSavePathAndTheVerboseRule) {
    const QString d = dir.path();
    struct Case {
        QStringList args;
        bool verbose;
        QString savePath;      // after MainProc
        QString configFolder;  // after MainProc
        int instance;
    };
    // A save path loses its quotes and gains a final separator if it has none: "my" in quotes
    // becomes my/. "M-3" gives instance 3. Verbose comes from --debug=1, from --verbose=True or
    // from SIP logging, which just the last case leaves on.
    const Case cases[] = {
        {{"--savepath=\"" + d + "/my\"", "--logsip=False"}, false, d + "/my/", d + "/my/", 0},
        {{"--savepath=" + d + "/x/", "--logsip=False", "--debug=1"}, true, d + "/x/", d + "/x/", 0},
        {{"--logsip=False", "--verbose=True", "--i=M-3"}, true, "", d + "/", 3},
        {{"--i=4"}, true, "", d + "/", 4},  // SIP logging is on from the start, and with it verbose
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // MainProc works on statics, so each round starts from the defaults; otherwise switches
        // from the case before, such as --debug=1, would still count. LogSip and ConfigFolder are
        // then set again to their values before MainProc.
        MMain::ResetState();
        modPjSip::LogSip = true;  // as Main sets it
        // The cases without a save path expect this folder to be kept, which is why their
        // configFolder is the program folder itself.
        MMain::ConfigFolder = MMain::AppPath();
        // Taking the folder away makes MainProc create it, so the access bits checked below are
        // its own work and the log holds the lines of this round alone.
        QDir(d + "/logs").removeRecursively();  // made again, with its parents
        // The runtime files are prepared: the voice-box files come from the driver folder.
        QFile::remove(d + "/libqnviccub.so");
        QDir().mkpath(d + "/driver");
        // Each file holds just its own name, since the test checks that the files arrive in the
        // program folder and not what is in them.
        for (const char* lib : {"libqnviccub.so", "libbridge.so"}) {
            QFile f(d + "/driver/" + lib);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(lib);
        }
        const int port = testnet::FreePort();
        MMain::MainProc(QStringList(c.args) << "--l=" + QString::number(port));
        ASSERT_NE(FServer::Instance(), nullptr);
        EXPECT_EQ(MMain::Verbose, c.verbose);
        EXPECT_EQ(MMain::SavePath, c.savePath);
        EXPECT_EQ(MMain::ConfigFolder, c.configFolder);
        // The instance number and the virtual date are both in the name, so services with
        // different numbers do not share a log: --i=M-3 writes to log-3_2024-03-05.log.
        EXPECT_EQ(MMain::LogFilePath, d + "/logs/log-" + QString::number(c.instance) + "_2024-03-05.log");
        EXPECT_EQ(modeOf(d + "/logs"), 0700);  // the logs are the user's alone
        EXPECT_EQ(modeOf(MMain::LogFilePath), 0600);
        EXPECT_TRUE(QFile::exists(d + "/libqnviccub.so"));
        EXPECT_TRUE(QFile::exists(d + "/libbridge.so"));
        // Its lines in order: the data folder, the version (one field with
        // its tabs inside), the start of the server; the first line, traced
        // before the log is open, is nowhere.
        const QStringList log = logTexts();
        const qsizetype version =
            log.lastIndexOf(U("程序版本:") + '\t' + plat::ProgramName() + '\t' + QString::number(modTrace::Revision()));
        // Must be at least 1, not just found, because the line before it is read next. It is an
        // ASSERT, so a missing version line stops here and does not index the list at -2.
        ASSERT_GE(version, 1) << log.join('\n').toStdString();
        EXPECT_EQ(log[version - 1], U("本地配置保存目录:") + c.savePath);
        EXPECT_EQ(log.value(version + 1), QStringLiteral("starting server"));
        // The search starts at the version line and gives -1 when nothing is found, so this one
        // comparison checks both that the line exists and that it comes later.
        EXPECT_GT(log.indexOf(QStringLiteral("server is starting"), version), version);
        EXPECT_FALSE(log.contains(QStringLiteral("start MainProc")));
        // MainProc made the form, so form.reset() would not reach it. Deleting it ends this
        // round's server and form before the next MainProc makes its own.
        delete FServer::Instance();
    }
}

}  // namespace
