// FServer's shell: the controls, the load, the unload, the size rule, the
// log view, the blink timer and the shell's buttons.
#include "service/host/fserver.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>

#include "platform/core/prompter.h"
#include "platform/core/qt_loop.h"
#include "platform/forms/headless.h"
#include "platform/forms/qt_prompter.h"
#include "platform/forms/settings.h"
#include "platform/forms/twips.h"
#include "service/client_server/client_messages.h"
#include "service/client_server/deferred_calls.h"
#include "service/client_server/socket_server.h"
#include "service/foundation/console.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/mfile.h"
#include "service/foundation/special_folder.h"
#include "service/telephony/cpjsip.h"
#include "service/host/crash_filter.h"
#include "service/host/log_box.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/host/tracer_link.h"
#include "service/speech/modaliyunasr.h"

using plat::forms::SetTwipsGeometry;

namespace {

// Set by Load and cleared by the destructor, so it is null outside that span. It does not own the
// form; the prompter installed in Form_Load asks for it through Instance() at each prompt, which
// gives null rather than a dangling pointer once the form is gone.
FServer* g_instance = nullptr;
bool g_clientServer = true;  // the load starts the client server

// The form's outer size is 8130 x 10260 twips; its inner (client) area is
// that less the frame of a sizable window at 96 dpi (8 px on each side, a
// 31 px caption and top frame).
constexpr int kFormWidthTwips = 8130;
constexpr int kFormHeightTwips = 10260;
// At 96 dpi a pixel is 15 twips, so the inner area is 8130 - 240 = 7890 by 10260 - 585 = 9675
// twips, or 526 x 645 pixels. BuildControls centres its wide controls on this width.
constexpr int kScaleWidth = kFormWidthTwips - 16 * plat::forms::kTwipsPerPixel;
constexpr int kScaleHeight = kFormHeightTwips - 39 * plat::forms::kTwipsPerPixel;

// The log box keeps its last lines only, so a service that runs for months
// does not grow without bound.
constexpr int kLogBoxLines = 10000;

const char* const kAppTitle = "Vostrel服务";
const char* const kSettingsApp = "PLVVostrelServer";

// The Chinese texts are UTF-8 literals and must come through here; the fromLatin1 used for object
// names would turn each of their bytes into a character of its own.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The families are tried in order, so the later ones serve a machine without the Chinese Windows
// fonts. The size is a double because lblPrompt uses 10.5 points.
QFont uiFont(double points) {
    QFont f;
    f.setFamilies({U("微软雅黑"), QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei")});
    f.setPointSizeF(points);
    return f;
}

QFont logFont() {
    QFont f;
    f.setFamilies({U("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei Mono"),
                   QStringLiteral("WenQuanYi Micro Hei")});
    f.setPointSizeF(9);
    return f;
}

// The pictures of the status images: a handset on a coloured disc, with a
// mark for the state (a cross for a bad phone, waves for ringing).
enum class Mark { Cross, Tick, Lifted, Arrow, Waves };

// Draws the picture in code instead of loading a file. `bright` gives the second frame of a
// blinking pair: a lighter disc and, for Waves, one more arc.
QPixmap statusPicture(const QColor& disc, Mark mark, bool bright) {
    const int s = plat::forms::TwipsToPixels(720);
    QPixmap pm(s, s);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = bright ? disc.lighter(135) : disc;
    p.setPen(QPen(c.darker(150), 2));
    p.setBrush(c);
    // The outline pen is 2 px wide and spreads 1 px to either side of the ellipse's edge, so the
    // inset of 2 keeps it inside the pixmap.
    p.drawEllipse(QRectF(2, 2, s - 4, s - 4));
    // the handset
    QPainterPath handset;
    // The shapes are laid out on a 48 x 48 grid and scaled by u. At 15 twips to the pixel, 720
    // twips are 48 pixels and u is 1; another size scales the strokes along with the shapes.
    const double u = s / 48.0;
    handset.moveTo(12 * u, 30 * u);
    // An arch from (12, 30) to (36, 30). With both control points at y 18 its top lies at (30 +
    // 3*18 + 3*18 + 30) / 8 = 21, which leaves the area from about y 30 down for the mark.
    handset.cubicTo(12 * u, 18 * u, 36 * u, 18 * u, 36 * u, 30 * u);
    p.setPen(QPen(Qt::white, 6 * u, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    if (mark == Mark::Lifted) {
        // Transforms apply in reverse order to the points: the handset's point (24, 28) goes to
        // the origin, is turned 25 degrees counter-clockwise, then lands on the disc's centre (24,
        // 24). The save and restore pair keeps this turn out of later drawing.
        p.save();
        p.translate(24 * u, 24 * u);
        p.rotate(-25);
        p.translate(-24 * u, -28 * u);
        p.drawPath(handset);
        p.restore();
    } else {
        p.drawPath(handset);
    }
    p.setPen(QPen(Qt::white, 3 * u, Qt::SolidLine, Qt::RoundCap));
    switch (mark) {
        case Mark::Cross:
            p.drawLine(QPointF(19 * u, 33 * u), QPointF(29 * u, 41 * u));
            p.drawLine(QPointF(29 * u, 33 * u), QPointF(19 * u, 41 * u));
            break;
        case Mark::Tick:
            p.drawLine(QPointF(18 * u, 36 * u), QPointF(22 * u, 40 * u));
            p.drawLine(QPointF(22 * u, 40 * u), QPointF(31 * u, 32 * u));
            break;
        case Mark::Arrow:
            p.drawLine(QPointF(17 * u, 37 * u), QPointF(31 * u, 37 * u));
            p.drawLine(QPointF(26 * u, 33 * u), QPointF(31 * u, 37 * u));
            p.drawLine(QPointF(26 * u, 41 * u), QPointF(31 * u, 37 * u));
            break;
        case Mark::Waves:
            // drawArc takes sixteenths of a degree, counted counter-clockwise from three o'clock.
            // The arc starts at 200 degrees and spans 140, so it ends at 340 and runs through 270,
            // the bottom of its rectangle.
            p.drawArc(QRectF(16 * u, 31 * u, 16 * u, 10 * u), 200 * 16, 140 * 16);
            if (bright) p.drawArc(QRectF(12 * u, 29 * u, 24 * u, 16 * u), 200 * 16, 140 * 16);
            break;
        case Mark::Lifted:
            break;
    }
    return pm;
}

// The status pictures share one spot, (7890 - 720) / 2 = 3585 twips from the left and 1680 from
// the top, so they lie on top of each other and the state is shown by which one is visible. The
// parent owns the label.
QLabel* makeImage(QWidget* parent, const char* name, const QPixmap& picture, bool visible) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setPixmap(picture);
    l->setAlignment(Qt::AlignCenter);
    SetTwipsGeometry(l, (kScaleWidth - 720) / 2, 1680, 720, 720);
    l->setVisible(visible);
    return l;
}

template <class T>
T* named(T* w, const char* name) {
    // Hands back the pointer with its own type, so a control can be created, named and stored in
    // its member in one expression.
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// Position and size are in twips and relative to the parent: a label inside picRecord counts from
// that frame's corner, not from the form's.
QLabel* makeLabel(QWidget* parent, const char* name, const char* text, int l, int t, int w, int h) {
    auto* x = named(new QLabel(U(text), parent), name);
    SetTwipsGeometry(x, l, t, w, h);
    return x;
}

QPushButton* makeButton(QWidget* parent, const char* name, const char* text, int l, int t, int w, int h) {
    auto* x = named(new QPushButton(U(text), parent), name);
    SetTwipsGeometry(x, l, t, w, h);
    x->setAutoDefault(false);
    return x;
}

// The form runtime's numeric test: a number after blanks are trimmed.
bool isNumeric(const QString& text) {
    bool ok = false;
    text.trimmed().toDouble(&ok);
    return ok;
}

}  // namespace

// ---- construction -----------------------------------------------------------------------

FServer::FServer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FServer"));
    setWindowTitle(U(kAppTitle));
    // The child controls inherit this font; lblDevice, lblPrompt and txtOutput set their own in
    // BuildControls.
    setFont(uiFont(9));
    // Without the fill a child widget paints no background of its own, and the palette colour set
    // below would not show when the form has a parent.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));  // the system window colour
    setPalette(pal);
    setFixedSize(plat::forms::TwipsToPixels(kScaleWidth), plat::forms::TwipsToPixels(kScaleHeight));
    window_.SetProc([this](const plat::Msg& m) { return WindowProc(m); });
    // The controls must exist before ConnectEvents, which connects to their pointers. Nothing is
    // loaded yet: settings, texts that depend on them and the socket server wait for Load.
    BuildControls();
    ConnectEvents();
}

FServer::~FServer() {
    // The server hands the form's timers back: it goes before they do.
    mSocketServer.reset();
    // The timers use the form's window, which goes before the children do.
    for (plat::forms::Timer* t : findChildren<plat::forms::Timer*>()) delete t;
    // The pointer names the form loaded last, so a form that was never loaded, or that another one
    // has replaced, must leave it alone.
    if (g_instance == this) g_instance = nullptr;
}

FServer* FServer::Instance() { return g_instance; }

// Form_Load reads the flag once, near its end, so it has to be set before Load. With false the
// load stops after the start-up trace, and no server is started or port announced.
void FServer::SetClientServerForTests(bool on) { g_clientServer = on; }

void FServer::BuildControls() {
    // Device options.
    frmDevices = named(new QGroupBox(U("检测设备类型"), this), "frmDevices");
    SetTwipsGeometry(frmDevices, 120, 60, 7650, 660);
    struct Opt {
        const char* text;
        int left, width;
    };
    // The position in this table becomes the index in optDeviceOpts, which Form_Load uses to
    // choose the options it shows. Changing the order of the rows changes which ones stay visible.
    // The lefts count from the frame's edge.
    const Opt opts[] = {{"全部", 150, 800},
                        {"Pelvanto手机盒", 950, 1800},
                        {"子佩系列语音盒", 2750, 1750},
                        {"杭普语音盒", 4500, 1400},
                        {"SIP软电话", 5900, 1400}};
    for (int i = 0; i < 5; ++i) {
        auto* o = optDeviceOpts.Add(i, new QRadioButton(U(opts[i].text), frmDevices));
        SetTwipsGeometry(o, opts[i].left, 270, opts[i].width, 300);
    }
    // Checked before ConnectEvents runs, so the initial choice triggers no handler.
    optDeviceOpts(0)->setChecked(true);

    lblDevices = makeLabel(this, "lblDevices", "指定子佩设备：", 120, 800, 1500, 300);
    cboDevices = named(new QComboBox(this), "cboDevices");
    SetTwipsGeometry(cboDevices, 1650, 760, 3000, 315);
    cboDevices->setVisible(false);

    // Status.
    lblDevice = makeLabel(this, "lblDevice", "设备未初始化", (kScaleWidth - 6000) / 2, 1200, 6000, 420);
    lblDevice->setFont(uiFont(12));
    lblDevice->setAlignment(Qt::AlignCenter);
    cmdReinstallDriver = makeButton(this, "cmdReinstallDriver", "重新安装驱动", plat::forms::LeftTwips(lblDevice), 1680, 1800, 400);
    cmdReinstallDriver->setVisible(false);

    const QColor grey(128, 128, 128), green(46, 160, 67), orange(230, 140, 30), blue(40, 110, 200),
        yellow(215, 170, 20);
    // One picture starts visible, the crossed one, which matches the "not initialised" text of
    // lblDevice. imgOffhook with imgOffHook2 and imgRing with imgRing2 are the normal and bright
    // frames that tmrFlapImages_Timer swaps.
    imgPhoneBad = makeImage(this, "imgPhoneBad", statusPicture(grey, Mark::Cross, false), true);
    imgPhoneGood = makeImage(this, "imgPhoneGood", statusPicture(green, Mark::Tick, false), false);
    imgOffhook = makeImage(this, "imgOffhook", statusPicture(orange, Mark::Lifted, false), false);
    imgOffHook2 = makeImage(this, "imgOffHook2", statusPicture(orange, Mark::Lifted, true), false);
    imgCalling = makeImage(this, "imgCalling", statusPicture(blue, Mark::Arrow, false), false);
    imgRing = makeImage(this, "imgRing", statusPicture(yellow, Mark::Waves, false), false);
    imgRing2 = makeImage(this, "imgRing2", statusPicture(yellow, Mark::Waves, true), false);

    lblPrompt = makeLabel(this, "lblPrompt", "设备待检测...", (kScaleWidth - 6000) / 2, 2520, 6000, 360);
    lblPrompt->setFont(uiFont(10.5));
    lblPrompt->setAlignment(Qt::AlignCenter);
    lblDeviceNumber = makeLabel(this, "lblDeviceNumber", "本机设备号码未设置", 120, 2950, 4000, 300);

    // Dialling.
    Label2 = makeLabel(this, "Label2", "拨打号码:", 120, 3420, 1000, 300);
    txtNumber = named(new QLineEdit(QStringLiteral("10086"), this), "txtNumber");
    SetTwipsGeometry(txtNumber, 1150, 3360, 2300, 390);
    cmdDial = makeButton(this, "cmdDial", "拨号", 3550, 3330, 1000, 450);
    cmdDial->setEnabled(false);
    cmdHangUp = makeButton(this, "cmdHangUp", "挂断", 4650, 3330, 1000, 450);
    cmdOffhook = makeButton(this, "cmdOffhook", "接听", 5750, 3330, 1000, 450);
    cmdOffhook->setVisible(false);
    cmdMicVolmeUp = makeButton(this, "cmdMicVolmeUp", "^", 6850, 3330, 420, 225);
    cmdMicVolumeDown = makeButton(this, "cmdMicVolumeDown", "v", 6850, 3555, 420, 225);
    cmdSpkVolumnUp = makeButton(this, "cmdSpkVolumnUp", "^", 7300, 3330, 420, 225);
    cmdSpkVolumeDown = makeButton(this, "cmdSpkVolumeDown", "v", 7300, 3555, 420, 225);
    cmdHandOn = makeButton(this, "cmdHandOn", "摘机", 3550, 3870, 1000, 450);
    cmdHandOff = makeButton(this, "cmdHandOff", "挂机", 4650, 3870, 1000, 450);
    chkPlayOnline = named(new QCheckBox(U("播放到线路"), this), "chkPlayOnline");
    SetTwipsGeometry(chkPlayOnline, 120, 3930, 1800, 300);

    // Recording.
    picRecord = named(new QFrame(this), "picRecord");
    picRecord->setFrameShape(QFrame::Box);
    SetTwipsGeometry(picRecord, 120, 4440, 7650, 1320);
    Label3 = makeLabel(picRecord, "Label3", "本地录音保存磁盘：", 90, 90, 1900, 300);
    Drive1 = named(new QComboBox(picRecord), "Drive1");
    SetTwipsGeometry(Drive1, 2000, 60, 2500, 330);
    // The file system has a single root here, so the drive list holds that one entry and is
    // disabled: there is nothing to choose.
    Drive1->addItem(QDir::rootPath());
    Drive1->setEnabled(false);
    lblRecordFolder = makeLabel(picRecord, "lblRecordFolder", "保存路径：", 90, 480, 7400, 300);
    cmdPlay = makeButton(picRecord, "cmdPlay", "播放录音", 90, 840, 1300, 400);
    cmdStopPlay = makeButton(picRecord, "cmdStopPlay", "停止播放", 1500, 840, 1300, 400);
    cmdStopPlay->setEnabled(false);
    cmdOpenFolder = makeButton(picRecord, "cmdOpenFolder", "打开目录", 2910, 840, 1300, 400);

    // The log.
    lblLog = makeLabel(this, "lblLog", "日志消息:", 120, 5880, 1500, 300);
    // The box gets its line limit at construction, before the load writes the first message to it.
    txtOutput = named(new LogBox(this, kLogBoxLines), "txtOutput");
    SetTwipsGeometry(txtOutput, 120, 6180, 7650, 1900);
    txtOutput->setReadOnly(true);  // locked
    txtOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtOutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtOutput->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtOutput->setFont(logFont());
    Text2 = named(new QPlainTextEdit(this), "Text2");
    SetTwipsGeometry(Text2, 120, 8130, 7650, 600);

    // Recognition engine choice and the buttons at the bottom.
    Frame1 = named(new QGroupBox(U("语音识别引擎"), this), "Frame1");
    SetTwipsGeometry(Frame1, 4680, 8760, 3090, 700);
    optXunfei = named(new QRadioButton(U("讯飞"), Frame1), "optXunfei");
    SetTwipsGeometry(optXunfei, 120, 300, 1200, 300);
    optAli = named(new QRadioButton(U("阿里云"), Frame1), "optAli");
    SetTwipsGeometry(optAli, 1400, 300, 1400, 300);
    cmdShowDebug = makeButton(this, "cmdShowDebug", "打开日志", 120, 8880, 1400, 450);
    Command1 = makeButton(this, "Command1", "测试", 1640, 8880, 1400, 450);
    cmdTest = makeButton(this, "cmdTest", "测试假死", 3160, 8880, 1400, 450);
    Command2 = makeButton(this, "Command2", "Command2", 4680, 8880, 1400, 450);
    Command2->setVisible(false);

    // Timers.
    auto& w = window_;
    // The timers are children of the form, and the destructor finds them that way to delete them
    // ahead of window_. A timer created without `this` as its parent would be missed there.
    tmrDeferTimer.Add(0, new plat::forms::Timer(w, QStringLiteral("tmrDeferTimer"), 1000, false, this));
    // A further element takes the interval that the lowest existing one has at that moment, not
    // the 1000 set above, which serves as the fallback when there is no such element. It starts
    // disabled like the first.
    tmrDeferTimer.SetFactory([this](int) {
        plat::forms::Timer* first = tmrDeferTimer(tmrDeferTimer.LBound());
        return new plat::forms::Timer(window_, QStringLiteral("tmrDeferTimer"), first ? first->Interval() : 1000,
                                      false, this);
    });
    tmrStartCheck = new plat::forms::Timer(w, QStringLiteral("tmrStartCheck"), 500, false, this);
    tmrLineCheck = new plat::forms::Timer(w, QStringLiteral("tmrLineCheck"), 50, false, this);
    tmrFlapImages = new plat::forms::Timer(w, QStringLiteral("tmrFlapImages"), 500, false, this);
    // The `true` marks a timer enabled by design. It does not run yet: Load starts such timers
    // through window_.Activate().
    tmrHeartbeat = new plat::forms::Timer(w, QStringLiteral("tmrHeartbeat"), 1000, true, this);
    tmrHandleShakeChecked = new plat::forms::Timer(w, QStringLiteral("tmrHandleShakeChecked"), 2000, false, this);
    tmrWavBufferRead = new plat::forms::Timer(w, QStringLiteral("tmrWavBufferRead"), 1, false, this);
    tmrCheckNeedCut = new plat::forms::Timer(w, QStringLiteral("tmrCheckNeedCut"), 500, false, this);
    tmrResumePlayLater = new plat::forms::Timer(w, QStringLiteral("tmrResumePlayLater"), 3000, true, this);
}

void FServer::ConnectEvents() {
    // The shell's own handlers. Other subsystems connect the controls they
    // own in their Connect...() members, called from here.
    connect(cmdShowDebug, &QPushButton::clicked, this, [this] { cmdShowDebug_Click(); });
    connect(cmdTest, &QPushButton::clicked, this, [this] { cmdTest_Click(); });
    connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
    connect(cmdReinstallDriver, &QPushButton::clicked, this, [this] { cmdReinstallDriver_Click(); });
    connect(Command2, &QPushButton::clicked, this, [this] { Command2_Click(); });
    tmrFlapImages->SetOnTimer([this] { tmrFlapImages_Timer(); });
    ConnectCallStateEvents();
    ConnectDeviceEvents();
    CreateClientProtocol();
    ConnectSipEvents();
    ConnectRecordPlayEvents();
    ConnectSpeechEvents();
}

plat::LRESULT FServer::WindowProc(const plat::Msg&) { return 0; }

// ---- life cycle ----------------------------------------------------------------------------

void FServer::Load() {
    if (loaded_) return;
    // Set before Form_Load, which lets events run in the middle of its work. A Load or Show called
    // from such an event then returns here instead of loading the form a second time.
    loaded_ = true;
    // Must come before Form_Load, whose prompts take the form from Instance() as their parent.
    g_instance = this;
    window_.Activate();  // design-time enabled timers start with the load
    Form_Load();
    plat::forms::LoadForm(this);  // and the Load of the controls that watch the form
}

void FServer::Show() {
    Load();
    // The load can turn into a stop, for instance when no port can be had. The window of a service
    // that is ending is then not shown.
    if (MMain::Quitting) return;
    show();
    if (plat::forms::ShowsRealWindows()) {
        raise();
        activateWindow();
    }
}

void FServer::Unload(int unloadMode) {
    // True from Form_QueryUnload means the unload is refused and the form lives on. Otherwise
    // Form_Unload ends the process, so code after a call of Unload normally runs just for the
    // refused case.
    if (Form_QueryUnload(unloadMode)) return;
    Form_Unload();
}

void FServer::Form_Load() {
    using MMain::Quitting;
    // 1.
    if (Quitting) {
        // With Quitting already set, Form_QueryUnload returns false straight away: no deadline is
        // armed and no device is closed, and Form_Unload ends the process. Nothing has been opened
        // at this point of the load.
        Unload(vbFormCode);
        return;
    }
    MMain::SetFormMessageSink([this](const QString& text) { showMsg(text, true); });
    plat::forms::InstallQtPrompter([] { return static_cast<QWidget*>(FServer::Instance()); });
    plat::SetPromptTracer([](const QString& text) { modTrace::Trace(text); });
    // From here SIGTERM and SIGINT arrive as mode 3 and SIGHUP as mode 2 on the UI thread; until
    // now they ended the process at once. Neither mode is the close box's, so both lead to a real
    // stop and not to a hidden window.
    modSystemExecption::WatchEndSignals([this](int mode) { Unload(mode); });

    // 2.
    mSpkLevel = 11;
    mMicLevel = 4;
    // 3.
    PrintInForm(U("日志保存路径:") + MMain::LogFilePath);
    // 4.
    if (!MMain::DeviceMac.isEmpty())
        modTrace::Trace(U("配置的设备的Mac地址:") + MMain::DeviceMac + U(", 端口:") + QString::number(MMain::InstanceNo));
    // 5.
    delayDAR = true;
    // 6.
    const char* names[] = {"Initializing", "NoRington", "Ready",   "WaitOffHook", "Offhook",
                           "Calling",      "Ring",      "Initialized", "Conversation"};
    // The index is the state number: 3 is "WaitOffHook" and 6 is "Ring", the two values of mState
    // that tmrFlapImages_Timer tests. A name inserted in the middle would shift those after it.
    for (int i = 0; i < 9; ++i) mStateNames[i] = QString::fromLatin1(names[i]);
    // 7.
    MMain::localSipMode = true;
    // 8.
    if (MMain::OptAi) {
        fastHangoffBaseOnDAR = false;
        MMain::enableDAR = true;
    }
    // 9.
    QString caption = U(kAppTitle) + U("-版本:") + QString::number(modTrace::Revision());
    // Parts without a value are left out. Revision 12 with no MAC address and InstanceNo 2 gives
    // "Vostrel服务-版本:12 -编号:2"; InstanceNo 0 adds nothing.
    if (!MMain::DeviceMac.isEmpty()) caption += U(" -设备:") + MMain::DeviceMac;
    if (MMain::InstanceNo > 0) caption += U(" -编号:") + QString::number(MMain::InstanceNo);
    setWindowTitle(caption);
    // 10.
    mFilePlayVolumn = mFileRecordVolumn = mCheckVoiceMs = mCheckSilcenceMs = 100;
    mSpeechTimeout = 10;
    // 11.
    SessionConfig = std::make_shared<Dictionary>();
    SessionConfig->CompareMode(1);
    // 12. The window-skin library's attach does nothing on this platform.
    // 13.
    if (MMain::OptAi) mMicIn = true;
    // 14.
    mRecordFolder = MSpecialFolder::GetSpecialFolder(MSpecialFolder::CSIDL_LOCAL_APPDATA) + QStringLiteral("/Pelvanto/Records/");
    lblRecordFolder->setText(U("保存路径：") + mRecordFolder);
    // Created only when missing, so an existing folder keeps its content and its permissions.
    if (!MFile::IsFolder(mRecordFolder)) MFile::CreatePrivateFolderTree(mRecordFolder);
    // 15.
    QString number = plat::forms::GetSetting(QString::fromLatin1(kSettingsApp), QStringLiteral("Setting"),
                                             QStringLiteral("DeviceNumber"), QStringLiteral("N"));
    // "N" is the default passed to GetSetting and stands for "never stored". That keeps a missing
    // entry apart from one stored as an empty text.
    if (number != QLatin1String("N")) {
        mOwnNumber = number;
        lblDeviceNumber->setText(U("本机设备号码: ") + number);
    } else {
        mOwnNumber.clear();
        lblDeviceNumber->setText(U("本机设备号码未设置"));
    }
    // 16.
    for (QWidget* w : std::initializer_list<QWidget*>{frmDevices, lblDevices, optDeviceOpts(1), optDeviceOpts(2),
                                                      optDeviceOpts(3), optDeviceOpts(4), cboDevices, Frame1,
                                                      cmdHandOn, cmdHandOff, lblDeviceNumber, picRecord})
        w->setVisible(false);
    // The recording frame was hidden above, and the log takes over its space: the label moves up
    // to the frame's top at 4440 twips.
    lblLog->move(lblLog->x(), picRecord->y());
    plat::forms::SetTopTwips(txtOutput, plat::forms::TopTwips(lblLog) + plat::forms::HeightTwips(lblLog) + 35);
    // The box starts at 4440 + 300 + 35 = 4775 twips and grows by the frame's 1320 to 3220, so it
    // ends at 7995, still above Text2 at 8130.
    txtOutput->resize(txtOutput->width(), txtOutput->height() + picRecord->height());
    chkPlayOnline->setVisible(false);
    // Takes back part of the hiding above. Options 2 and 4 return beside option 0, which was never
    // hidden; options 1 and 3 stay out of sight.
    for (QWidget* w : std::initializer_list<QWidget*>{frmDevices, lblDevices, optDeviceOpts(2), optDeviceOpts(4)})
        w->setVisible(true);
    Command1->setText(U("调试模式"));
    // Lets the new layout paint. Waiting end requests are served here too, so the form can be
    // unloaded before the load is through.
    plat::DoEvents();
    // 17.
    if (QFile::exists(MMain::AppPath() + QStringLiteral("running.txt")))
        showMsg(U("上次服务进程非自然退出，已清理残留"), true);
    // 18.
    modTrace::Trace("server is starting");
    if (!g_clientServer) return;
    // 19. (may end the process when no port can be had)
    StartSocketServer();
    // A failed start of the server may have begun the stop, and the success message below would
    // then be false.
    if (MMain::Quitting) return;
    // 20.
    PrintInForm(U("Socket服务启动成功，服务端口: ") + QString::number(ServerPort()));
    plat::DoEvents();
}

bool FServer::Form_QueryUnload(int unloadMode) {
    // A stop already under way is neither refused nor started again. A second request that arrives
    // while the devices are being closed skips the rest of the closing and goes straight to
    // Form_Unload.
    if (MMain::Quitting) return false;
    if (unloadMode == vbFormControlMenu) {
        hide();
        return true;  // the service keeps running
    }
    // Set before the devices close: from here showMsg, PrintInForm and Form_Resize return at once,
    // and DoEventsWait has its stop condition fulfilled, so the closing code neither writes to the
    // log box nor sits out long waits.
    MMain::Quitting = true;
    // The stop is bounded: what hangs in it does not keep the process.
    modSystemExecption::StartExitDeadline();
    CloseDeviceForExit();
    CloseDevice();
    return false;
}

void FServer::Form_Unload() {
    modSystemExecption::NoFaultDialog();
    // Has to come before ExitProcess, which ends the process without closing or saving anything;
    // replies still queued would be lost.
    FlushClientReplies();
    // Traced directly because PrintInForm drops its text once Quitting is set.
    modTrace::Trace("start exit process");
    // Cancels the deadline's alarm and leaves through _exit, so neither the form's destructor nor
    // those of static objects run. Whatever must happen at the end belongs above this line.
    modSystemExecption::ExitProcess(mExitCode);
}

void FServer::closeEvent(QCloseEvent* event) {
    // A close of the window is the user's (the close box, the window
    // manager): it only hides the window. The program ends the form with
    // Unload, never with close.
    event->ignore();
    // Form_QueryUnload hides the window and refuses this mode as long as the service is running.
    // Once Quitting is set it no longer refuses, and a close then goes on to end the process.
    Unload(vbFormControlMenu);
}

void FServer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Form_Resize();
}

void FServer::Form_Resize() {
    if (MMain::Quitting) return;
    // The first size seen becomes the fixed one, and any other is set back to it. That resize
    // raises a new resize event, which finds the sizes equal and so ends the recursion.
    if (!mFirstSize.isValid()) {
        mFirstSize = size();
    } else if (size() != mFirstSize) {
        resize(mFirstSize);
    }
    // Only x changes. In a form 526 pixels wide the 400 pixel lblDevice goes to (526 - 400) / 2 =
    // 63, and cmdReinstallDriver below follows its left edge.
    for (QWidget* w : std::initializer_list<QWidget*>{lblDevice, frmDevices, imgPhoneBad, lblPrompt})
        w->move((width() - w->width()) / 2, w->y());
    cmdReinstallDriver->move(lblDevice->x(), cmdReinstallDriver->y());
}

// ---- the log view --------------------------------------------------------------------------

void FServer::showMsg(const QString& msg, bool show) {
    // With `show` false the message is dropped altogether; it does not reach the trace either.
    if (!show || MMain::Quitting) return;
    PrintInForm(MMain::StampText(msg));
}

void FServer::PrintInForm(const QString& text) {
    // Call it on the UI thread, since it writes to a widget. The console gets a CR LF at the end
    // of the text, the trace and the log box get the bare text.
    if (MMain::Quitting) return;
    modTrace::Trace(text);
    MConsole::ConsolePrint(text + QStringLiteral("\r\n"));  // no console handle in the service: nothing
    txtOutput->Append(text);
}

QString FServer::GetLogFileFolder() {
    QString folder;
    if (MMain::OptAi) {
        folder = MSpecialFolder::GetSpecialFolder(MSpecialFolder::CSIDL_APPDATA) + (MMain::DeviceKind == 4 ? QStringLiteral("/JqSip/logs") : QStringLiteral("/JqNode/logs"));
    } else {
        // No separator is added, so AppPath() has to end in one, as the running.txt test in
        // Form_Load also assumes. The folder returned has none at its end, unlike mRecordFolder.
        folder = MMain::AppPath() + QStringLiteral("logs");
    }
    if (!MFile::IsFolder(folder)) MFile::CreatePrivateFolderTree(folder);
    return folder;
}

void FServer::DoEventsWait(std::int32_t ms) {
    // A negative wait counts as none. Cast directly, -1 would become 4294967295 ms, a wait of some
    // 49 days.
    plat::WaitMs(ms < 0 ? 0 : static_cast<std::uint32_t>(ms), [] { return MMain::Quitting; });
}

bool FServer::InputDeviceNumber() {
    QString answer = plat::forms::InputBox(U("请输入") + mDeviceName + U("所用线路或卡号码"), U(kAppTitle), mOwnNumber);
    // Refused only when the answer is both numeric and shorter than six characters: "12345" is
    // turned down, while "123456" and a name such as "ab12" are taken.
    if (answer.size() < 6 && isNumeric(answer)) {
        plat::MessageBox({U("输入号码格式错误，请重新输入"), U(kAppTitle), plat::MB_OK, plat::IDOK, plat::MB_ICONWARNING});
        lblDeviceNumber->setText(U("本机设备号码未设置"));
        return false;
    }
    mOwnNumber = answer;
    lblDeviceNumber->setText(U("本机设备号码: ") + answer);
    return true;
}

bool FServer::AskDeviceNumber() {
    // Without a dialog the answer cannot change, so one round is all.
    while (!InputDeviceNumber()) {
        if (!plat::forms::PromptsAsDialogs()) return false;
    }
    // With dialogs the question repeats until an answer is accepted, so the caller sees false only
    // where prompts are not shown.
    return true;
}

// ---- timers and buttons of the shell ---------------------------------------------------------

void FServer::tmrFlapImages_Timer() {
    // The toggle flips on every tick, but pictures change only in states 3 and 6. There one frame
    // is shown as the other is hidden, so the two never stay visible together after a tick.
    mFlapToggle = !mFlapToggle;
    if (mState == 3) {
        imgOffHook2->setVisible(mFlapToggle);
        imgOffhook->setVisible(!mFlapToggle);
    } else if (mState == 6) {
        imgRing2->setVisible(mFlapToggle);
        imgRing->setVisible(!mFlapToggle);
    }
}

void FServer::cmdShowDebug_Click() {
    // Called for its side effect: the log folder exists before the tracer starts. The returned
    // path is not needed here.
    GetLogFileFolder();
    modTrace::StartTracer(cmdShowDebug->text());
    modTrace::ShowTracer();
}

void FServer::cmdTest_Click() {
    // A hidden service cannot be asked, so the default answer is Cancel.
    int answer = plat::MessageBox(
        {U("此按钮用来模拟高CPU占用假死状态，确认要执行吗？"), U(kAppTitle), plat::MB_OKCANCEL, plat::IDCANCEL});
    if (answer != plat::IDOK) return;
    // The freeze: the UI thread serves nothing for a bounded time; clients'
    // data waits in the sockets and is served afterwards.
    modTrace::Trace(QStringLiteral("freeze test: the UI thread is busy for ") + QString::number(mFreezeMs) +
                    QStringLiteral(" ms"));
    // The elapsed time is an unsigned 32-bit difference, which stays right when the counter wraps:
    // from 4294967290 to 10 gives 16 ms.
    const std::uint32_t start = plat::MonotonicMs();
    // volatile makes every addition a real memory access, so the compiler cannot drop the work and
    // the loop keeps the processor busy as the test wants.
    volatile std::uint64_t spin = 0;
    while (static_cast<std::uint32_t>(plat::MonotonicMs() - start) < mFreezeMs) spin = spin + 1;
    modTrace::Trace("freeze test: over");
}

void FServer::Command1_Click() { modAliyunASR::AliyunSelfTest(); }

void FServer::cmdReinstallDriver_Click() {
    // The unload ends the process, so the installation step after it is
    // never reached.
    Unload(vbFormCode);
}

// Emits the signal itself instead of calling click(), which does nothing on a disabled button. The
// dial handlers therefore run even while cmdDial is disabled, as it is after BuildControls.
void FServer::Command2_Click() { emit cmdDial->clicked(); }
