// The form runtime pieces: twips, control arrays, Tag texts, form timers,
// the per-user settings store and the prompter's fallback.
#include <gtest/gtest.h>

#include <QDir>

#include <QMessageBox>
#include <QPushButton>

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "platform/core/prompter.h"
#include "platform/core/winmsg.h"
#include "platform/forms/controls.h"
#include "platform/forms/headless.h"
#include "platform/forms/qt_prompter.h"
#include "platform/forms/settings.h"
#include "platform/forms/twips.h"
#include "tests/host_form/qt_app.h"

using namespace plat::forms;

namespace {

TEST(Twips, ConvertAtFifteenToThePixelRoundingHalvesAway) {
    struct Case {
        int twips, pixels;
    };
    // A pixel is 15 twips, so the rows sit on both sides of half a pixel, 7.5 twips: 7 gives 0 and
    // 8 gives 1, 22 (1.47) gives 1 and 23 (1.53) gives 2. Negative values mirror the positive
    // ones: -8 gives -1.
    const Case cases[] = {{0, 0}, {7, 0}, {8, 1}, {15, 1}, {22, 1}, {23, 2}, {35, 2}, {8130, 542},
                          {10260, 684}, {-8, -1}, {-7, 0}};
    for (const Case& c : cases) EXPECT_EQ(TwipsToPixels(c.twips), c.pixels) << c.twips;
    EXPECT_EQ(PixelsToTwips(542), 8130);
}

TEST(Twips, GeometryOfAControlReadsBackInTwips) {
    TestApp();
    QLabel l;
    // All four values are multiples of 15 (120 / 15 = 8, 4440 / 15 = 296), so they survive the
    // trip through whole pixels and read back exactly.
    SetTwipsGeometry(&l, 120, 4440, 7650, 1320);
    EXPECT_EQ(l.geometry(), QRect(8, 296, 510, 88));
    EXPECT_EQ(LeftTwips(&l), 120);
    EXPECT_EQ(TopTwips(&l), 4440);
    EXPECT_EQ(WidthTwips(&l), 7650);
    EXPECT_EQ(HeightTwips(&l), 1320);
    SetTopTwips(&l, 4775);  // 318.3 px
    EXPECT_EQ(l.y(), 318);
}

TEST(ControlArrays, LoadCopiesTheFactoryMemberAndUnloadKeepsTheDesignMember) {
    TestApp();
    QWidget parent;
    // The factory sets only the text and the parent. The object name and the Index property
    // checked below come from the array itself.
    ControlArray<QLabel> arr(QStringLiteral("lblItem"), [&](int i) {
        auto* l = new QLabel(&parent);
        l->setText(QStringLiteral("copy %1").arg(i));
        return l;
    });
    // Member 0 is handed in ready-made instead of coming from the factory, which makes it a
    // design-time member that Unload refuses to remove.
    arr.Add(0, new QLabel(QStringLiteral("design"), &parent));
    EXPECT_EQ(arr(0)->objectName(), QStringLiteral("lblItem"));
    EXPECT_EQ(arr(0)->property("Index").toInt(), 0);
    // Asking for an index that is not loaded gives null and creates nothing.
    EXPECT_EQ(arr(3), nullptr);

    QLabel* three = arr.Load(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->text(), QStringLiteral("copy 3"));
    EXPECT_EQ(three->objectName(), QStringLiteral("lblItem"));
    EXPECT_EQ(three->property("Index").toInt(), 3);
    EXPECT_EQ(arr.Load(3), nullptr);  // already loaded
    // Indexes may have gaps: two members, yet the upper bound is 3. A loop from LBound to UBound
    // therefore meets null members at 1 and 2.
    EXPECT_EQ(arr.Count(), 2);
    EXPECT_EQ(arr.LBound(), 0);
    EXPECT_EQ(arr.UBound(), 3);
    EXPECT_EQ(arr.Indexes(), (std::vector<int>{0, 3}));

    EXPECT_FALSE(arr.Unload(0));  // the design-time member stays
    EXPECT_TRUE(arr.Unload(3));
    EXPECT_FALSE(arr.Contains(3));
    // Only the design label is left under the parent, so the unloaded control is gone from it as
    // soon as Unload returns.
    EXPECT_EQ(parent.findChildren<QLabel*>().size(), 1);
    EXPECT_FALSE(arr.Unload(3));
}

TEST(Tags, EveryControlCarriesAFreeText) {
    QObject o;
    EXPECT_EQ(Tag(&o), QString());
    SetTag(&o, QStringLiteral("号码"));
    EXPECT_EQ(Tag(&o), QStringLiteral("号码"));
    // Reading the tag of a null object is allowed and gives an empty text.
    EXPECT_EQ(Tag(nullptr), QString());
}

// Gives each test its own virtual loop, installed as the program's loop. Forms and timers are
// locals of the test bodies, so they are destroyed before TearDown takes the loop away.
class FormTimers : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    void SetUp() override { plat::SetLoop(&loop); }
    void TearDown() override { plat::SetLoop(nullptr); }
};

TEST_F(FormTimers, TickOnlyWhileEnabledAndTheFormIsLoaded) {
    std::vector<std::uint32_t> ticks;
    {
        // The inner block destroys the timer and the form while the loop and the tick list live
        // on, so that the end of the test can show that nothing fires any more.
        FormWindow form;
        Timer t(form, QStringLiteral("tmrA"), 100, true);
        std::uint32_t t0 = loop.Tick();
        // t0 is captured by reference: setting it again below makes later ticks count from that
        // moment.
        t.SetOnTimer([&] { ticks.push_back(loop.Tick() - t0); });
        loop.Advance(250);
        EXPECT_TRUE(ticks.empty());  // not loaded yet
        // Loading the form starts the count. The 250 ms that passed before are not made up for, so
        // the first tick comes a full 100 ms from here.
        form.Activate();
        t0 = loop.Tick();
        loop.Advance(250);
        EXPECT_EQ(ticks, (std::vector<std::uint32_t>{100, 200}));
        t.SetEnabled(false);
        loop.Advance(300);
        EXPECT_EQ(ticks.size(), 2u);
        t.SetEnabled(true);
        t0 = loop.Tick();
        ticks.clear();
        loop.Advance(60);
        // Enabling a running timer changes nothing: the tick comes at 60 + 40 = 100 ms. A restart
        // would have moved it to 160.
        t.SetEnabled(true);  // no restart
        loop.Advance(40);
        EXPECT_EQ(ticks, (std::vector<std::uint32_t>{100}));
        loop.Advance(50);
        // Setting the interval restarts the count even when the value is the same. 50 ms had
        // already passed, yet the next tick comes 100 ms after this call, not 50.
        t.SetInterval(100);  // restarts the count
        t0 = loop.Tick();
        ticks.clear();
        loop.Advance(150);
        EXPECT_EQ(ticks, (std::vector<std::uint32_t>{100}));
        t.SetInterval(0);  // an interval of 0 keeps it still
        loop.Advance(500);
        EXPECT_EQ(ticks.size(), 1u);
        EXPECT_FALSE(t.Running());
    }
    loop.Advance(500);  // form and timer gone: nothing runs
    EXPECT_EQ(ticks.size(), 1u);
}

// A timer without a handler keeps its settings but arms no window timer, so
// that nothing wakes for it; a handler starts its count, and taking the
// handler away stops it again.
TEST_F(FormTimers, OnlyATimerWithAHandlerRuns) {
    FormWindow form;
    form.Activate();
    Timer t(form, QStringLiteral("tmrC"), 100, true);
    // Enabled is the setting and Running tells whether a window timer is armed. They differ here
    // because there is no handler yet.
    EXPECT_TRUE(t.Enabled());
    EXPECT_FALSE(t.Running());
    loop.Advance(250);
    std::vector<std::uint32_t> ticks;
    const std::uint32_t t0 = loop.Tick();
    t.SetOnTimer([&] { ticks.push_back(loop.Tick() - t0); });
    EXPECT_TRUE(t.Running());
    loop.Advance(250);
    EXPECT_EQ(ticks, (std::vector<std::uint32_t>{100, 200}));
    t.SetOnTimer(nullptr);
    EXPECT_FALSE(t.Running());
    EXPECT_TRUE(t.Enabled());
    loop.Advance(500);
    EXPECT_EQ(ticks.size(), 2u);
    // A handler that takes itself away runs to its end and is not called again.
    int calls = 0;
    // The handler clears itself and then still uses its captured counter, so the timer has to keep
    // the callable alive until the call returns.
    t.SetOnTimer([&] {
        t.SetOnTimer(nullptr);
        ++calls;
    });
    loop.Advance(500);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(t.Running());
}

TEST_F(FormTimers, HooksOnTheFormWindowSeeOtherMessagesAndPassTimersDown) {
    FormWindow form;
    std::vector<std::uint32_t> formSaw;
    // The result 7 marks the form's own procedure, so the test can tell that an answer came from
    // there and passed back through the hook.
    form.SetProc([&](const plat::Msg& m) -> plat::LRESULT {
        formSaw.push_back(m.message);
        return 7;
    });
    Timer t(form, QStringLiteral("tmrB"), 10, true);
    int fired = 0;
    t.SetOnTimer([&] { ++fired; });
    form.Activate();
    std::vector<std::uint32_t> hookSaw;
    // Declared before it is assigned because the hook procedure refers to it: h.previous is the
    // procedure that was in place before, and is first read when a message arrives.
    plat::Hook h;
    h = plat::InstallWndProc(form.hWnd(), [&](const plat::Msg& m) {
        hookSaw.push_back(m.message);
        // Without this call neither the timer's tick nor message 4026 would get past the hook.
        return h.previous(m);
    });
    loop.Advance(10);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(plat::SendMessage(form.hWnd(), 4026), 7);
    EXPECT_EQ(hookSaw, (std::vector<std::uint32_t>{plat::WM_TIMER, 4026}));
    EXPECT_EQ(formSaw, (std::vector<std::uint32_t>{4026}));  // the timer's tick stays with the timer
}

TEST(Settings, PerUserStoreByApplicationSectionAndKey) {
    QTemporaryDir dir;
    // Points the store at the temporary folder, so the user's real settings are neither read nor
    // changed.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    const QString app = QStringLiteral("PLVVostrelServer");
    EXPECT_EQ(GetSetting(app, "Setting", "DeviceNumber", "N"), QStringLiteral("N"));
    SaveSetting(app, "Setting", "DeviceNumber", QStringLiteral("13800138000"));
    // The same key in another section is a separate value and must not overwrite the first.
    SaveSetting(app, "Other", "DeviceNumber", QStringLiteral("x"));
    EXPECT_EQ(GetSetting(app, "Setting", "DeviceNumber", "N"), QStringLiteral("13800138000"));
    EXPECT_EQ(GetSetting(app, "Other", "DeviceNumber", "N"), QStringLiteral("x"));
    EXPECT_EQ(SettingsFile(app), dir.path() + QStringLiteral("/PLVVostrelServer.ini"));
    EXPECT_TRUE(QFile::exists(SettingsFile(app)));
    // New stores are their user's alone; a store that exists keeps its mode.
    const mode_t mask = ::umask(022);
    const QString shared = dir.path() + QStringLiteral("/Shared.ini");
    QFile(shared).open(QIODevice::WriteOnly);
    // Mode 0644 differs from the 0600 of a new store, so a save that replaced the file with a
    // fresh one would show.
    QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    SaveSetting("Fresh", "Setting", "DeviceNumber", "1");
    SaveSetting("Shared", "Setting", "DeviceNumber", "1");
    ::umask(mask);
    struct stat fresh {}, kept {};
    ASSERT_EQ(::stat(QFile::encodeName(SettingsFile("Fresh")).constData(), &fresh), 0);
    ASSERT_EQ(::stat(QFile::encodeName(shared).constData(), &kept), 0);
    // Under the umask 022 set above, an ordinarily created file would typically be 0644, so 0600
    // means the store restricts the mode itself.
    EXPECT_EQ(fresh.st_mode & 0777, 0600u);
    EXPECT_EQ(kept.st_mode & 0777, 0644u);
    // The save did reach the existing file; its mode was not kept merely because nothing was
    // written.
    EXPECT_EQ(GetSetting("Shared", "Setting", "DeviceNumber", "N"), QStringLiteral("1"));
    // The variable is looked up on each call, so clearing it moves the path at once. Only the path
    // is compared here, and nothing is saved in the home folder.
    qunsetenv("XDG_CONFIG_HOME");
    // Without the variable: the configuration folder in the home folder.
    EXPECT_EQ(SettingsFile(app), QDir::homePath() + QStringLiteral("/.config/PLVVostrelServer.ini"));
}

TEST(Prompter, WithoutARealWindowTheBoxIsTracedAndTheDefaultTaken) {
    TestApp();
    // With real windows the boxes below would open as dialogs and wait for an answer, so the test
    // stops here in that case.
    ASSERT_FALSE(ShowsRealWindows());  // the tests run offscreen
    QWidget w;
    // The owner is shown, so the fallback below is due to the offscreen platform and not to a
    // hidden window.
    w.show();
    InstallQtPrompter([&] { return &w; });
    QStringList traced;
    plat::SetPromptTracer([&](const QString& t) { traced << t; });
    EXPECT_FALSE(PromptsAsDialogs());
    // The last field is the default answer and comes back unasked: IDCANCEL here, IDYES for the
    // next box.
    EXPECT_EQ(plat::MessageBox({QStringLiteral("确认?"), QStringLiteral("T"), plat::MB_OKCANCEL, plat::IDCANCEL}),
              plat::IDCANCEL);
    EXPECT_EQ(plat::MessageBox({QStringLiteral("是?"), QStringLiteral("T"), plat::MB_YESNO, plat::IDYES}), plat::IDYES);
    EXPECT_EQ(traced.size(), 2);
    EXPECT_TRUE(traced[0].contains(QStringLiteral("确认?")));
    EXPECT_EQ(InputBox(QStringLiteral("请输入"), QStringLiteral("T"), QStringLiteral("123456")), QStringLiteral("123456"));
    // The prompter and the tracer refer to the locals w and traced, so both are taken out before
    // these go.
    RemoveQtPrompter();
    plat::SetPromptTracer({});
}

TEST(Prompter, BoxesShowTheirIconButtonsAndDefault) {
    TestApp();
    struct Case {
        // The first three fields go into the prompt; the other three are what the box has to show
        // for them.
        int buttons, defaultAnswer, icon;
        QMessageBox::Icon shownIcon;
        QMessageBox::StandardButtons shownButtons;
        QMessageBox::StandardButton shownDefault;
    };
    const Case cases[] = {
        {plat::MB_OK, plat::IDOK, plat::MB_ICONERROR, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok},
        {plat::MB_YESNOCANCEL, plat::IDNO, plat::MB_ICONWARNING, QMessageBox::Warning,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No},
        {plat::MB_OKCANCEL, plat::IDCANCEL, plat::MB_ICONINFORMATION, QMessageBox::Information,
         QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel},
        {plat::MB_YESNO, plat::IDYES, plat::MB_ICONQUESTION, QMessageBox::Question,
         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
        {plat::MB_OK, plat::IDOK, plat::MB_ICONNONE, QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok},
    };
    QWidget owner;
    for (const Case& c : cases) {
        const plat::Prompt p{QStringLiteral("text"), QStringLiteral("Critical Error"), c.buttons, c.defaultAnswer, c.icon};
        // The box belongs to this pointer although it has a parent. It is destroyed at the end of
        // each round, which also takes it off the owner's list of children, so it is not deleted
        // twice.
        std::unique_ptr<QMessageBox> box = MakeMessageBox(p, &owner);
        EXPECT_EQ(box->icon(), c.shownIcon) << c.icon;
        EXPECT_FALSE(c.icon != plat::MB_ICONNONE && box->iconPixmap().isNull()) << c.icon;
        EXPECT_EQ(box->standardButtons(), c.shownButtons) << c.icon;
        // Stops the test here, since the next check needs a button to look up.
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->standardButton(box->defaultButton()), c.shownDefault) << c.icon;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Critical Error"));
        EXPECT_EQ(box->text(), QStringLiteral("text"));
        EXPECT_EQ(box->parentWidget(), &owner);
    }
}

TEST(Headless, OffscreenIsChosenOnlyWithoutAWindowSystemAndWithoutAChoice) {
    // A null pointer stands for an unset variable and "" for one that is set but empty.
    struct Case {
        const char* display;
        const char* wayland;
        const char* platform;
        bool chooses;
    };
    // Empty display variables count as no window system, so the fourth row still chooses
    // offscreen. A platform that is already named, as in the last row, is left alone.
    const Case cases[] = {{nullptr, nullptr, nullptr, true},
                          {":0", nullptr, nullptr, false},
                          {nullptr, "wayland-0", nullptr, false},
                          {"", "", nullptr, true},
                          {nullptr, nullptr, "xcb", false}};
    const QByteArray saved[3] = {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), qgetenv("QT_QPA_PLATFORM")};
    // Whether a variable was set is kept apart from its value: constData() of an unset one still
    // points to an empty text, and restoring from that would define the variable.
    const bool had[3] = {qEnvironmentVariableIsSet("DISPLAY"), qEnvironmentVariableIsSet("WAYLAND_DISPLAY"),
                         qEnvironmentVariableIsSet("QT_QPA_PLATFORM")};
    auto set = [](const char* name, const char* v) {
        if (v) qputenv(name, v);
        else qunsetenv(name);
    };
    // Every round sets all three variables anew, because the call under test writes
    // QT_QPA_PLATFORM itself and would otherwise pass "offscreen" on to the next row as a choice.
    for (const Case& c : cases) {
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        set("QT_QPA_PLATFORM", c.platform);
        EXPECT_EQ(UseOffscreenWhenHeadless(), c.chooses) << (c.display ? c.display : "-");
        EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), QByteArray(c.chooses ? "offscreen" : (c.platform ? c.platform : "")));
    }
    const char* names[3] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    for (int i = 0; i < 3; ++i) set(names[i], had[i] ? saved[i].constData() : nullptr);
}

}  // namespace
