/*
 * These tests hook a CSubclass into a message window and check which messages its owner hears, and
 * when. A message sent to the window passes the hook, which may call the owner before the window's
 * own procedure, after it, or both, as two message lists direct. Owner records each call, the
 * fixture records what reached the window, and the tests compare both with the result that
 * SendMessage returns. Further tests cover refused calls, a second hook lying on top, and
 * unhooking from inside an owner's call.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/core/winmsg.h"
#include "service/foundation/subclass.h"
#include "service/host/mmain.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_folder_test.h"

namespace {

// The values as they stood on entry to the owner's call. They are copied before act runs, so a
// change made by act shows only in later calls.
struct Seen {
    bool before;
    std::uint32_t msg;
    plat::WPARAM wParam;
    plat::LRESULT lReturn;
};

class Owner : public ISubClass {
public:
    std::vector<Seen> seen;
    std::function<void(bool, bool&, plat::LRESULT&, plat::WPARAM&)> act;
    // With act unset the owner only listens: handled flag, result and wParam stay as they came.
    void Proc(bool bBefore, bool& bHandled, plat::LRESULT& lReturn, plat::HWND&, std::uint32_t& uMsg,
              plat::WPARAM& wParam, plat::LPARAM&, const plat::Record&) override {
        seen.push_back({bBefore, uMsg, wParam, lReturn});
        if (act) act(bBefore, bHandled, lReturn, wParam);
    }
};

class SubclassTest : public ProgramFolderTest {
protected:
    plat::HWND hwnd = 0;
    std::vector<std::pair<std::uint32_t, plat::WPARAM>> base;  // what the window's own procedure saw
    void SetUp() override {
        ProgramFolderTest::SetUp();
        UseTestLog();
        // Ten times the message number tells a test that the window's procedure really ran and for
        // which message: 3033 must give 30330.
        hwnd = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            base.push_back({m.message, m.wParam});
            return static_cast<plat::LRESULT>(m.message * 10);
        });
    }
    void TearDown() override {
        // A CSubclass declared in a test body is already destroyed here, because the body's locals
        // end before TearDown runs. The window therefore outlives its hook.
        plat::DestroyWindow(hwnd);
        ProgramFolderTest::TearDown();
    }
    QStringList logLines() { return LogLineTexts(); }
};

}  // namespace

TEST_F(SubclassTest, ListsKeepOneEntryAndReuseVacantSlots) {
    CSubclass sc;
    sc.AddMsg(3033, CSubclass::MSG_BEFORE);
    sc.AddMsg(3033, CSubclass::MSG_BEFORE);
    sc.AddMsg(4026, CSubclass::MSG_BEFORE);
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({3033, 4026}));
    sc.DelMsg(3033, CSubclass::MSG_BEFORE);
    // Removal leaves -1 in the slot and does not shift the entries behind it, so 4026 keeps its
    // place.
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({-1, 4026}));
    sc.AddMsg(3024, CSubclass::MSG_BEFORE_AND_AFTER);
    // The new message takes the vacant first slot of the before-list. The after-list was still
    // empty and grows by one.
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({3024, 4026}));
    EXPECT_EQ(sc.ListEntries(false), std::vector<std::int32_t>({3024}));
    sc.DelMsg(3024, CSubclass::MSG_AFTER);  // the after-list alone
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({3024, 4026}));
    EXPECT_EQ(sc.ListEntries(false), std::vector<std::int32_t>({-1}));
    sc.AddMsg(3024, CSubclass::MSG_AFTER);
    sc.DelMsg(3024, CSubclass::MSG_BEFORE);  // the before-list alone
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({-1, 4026}));
    EXPECT_EQ(sc.ListEntries(false), std::vector<std::int32_t>({3024}));
    sc.AddMsg(4027, CSubclass::MSG_BEFORE);
    sc.AddMsg(5000, CSubclass::MSG_BEFORE);  // no vacant slot left: one more entry
    EXPECT_EQ(sc.ListEntries(true), std::vector<std::int32_t>({4027, 4026, 5000}));
    // As a message number, -1 stands for every message, and ListCount then reports -1 in place of
    // a count.
    sc.AddMsg(-1, CSubclass::MSG_AFTER);
    EXPECT_EQ(sc.ListCount(false), -1);
    sc.DelMsg(-1, CSubclass::MSG_BEFORE_AND_AFTER);
    // Deleting -1 empties the list altogether: the before-list still held 4027, 4026 and 5000.
    EXPECT_EQ(sc.ListCount(true), 0);
    EXPECT_EQ(sc.ListCount(false), 0);
}

TEST_F(SubclassTest, BeforeAndAfterCallsFollowTheLists) {
    Owner owner;
    CSubclass sc;
    sc.AddMsg(3033, CSubclass::MSG_BEFORE);
    sc.AddMsg(3024, CSubclass::MSG_AFTER);
    ASSERT_TRUE(sc.Subclass(hwnd, &owner));
    EXPECT_EQ(sc.HookedWindow(), hwnd);
    EXPECT_EQ(plat::SendMessage(hwnd, 3033, 1), 30330);
    EXPECT_EQ(plat::SendMessage(hwnd, 3024, 2), 30240);
    EXPECT_EQ(plat::SendMessage(hwnd, 77, 3), 770);
    // Three messages were sent but only two owner calls follow: 3033 is in the before-list, 3024
    // in the after-list and 77 in neither.
    ASSERT_EQ(owner.seen.size(), 2u);
    EXPECT_TRUE(owner.seen[0].before);
    EXPECT_EQ(owner.seen[0].msg, 3033u);
    // The window has not run yet, so there is no result to show.
    EXPECT_EQ(owner.seen[0].lReturn, 0);
    EXPECT_FALSE(owner.seen[1].before);
    EXPECT_EQ(owner.seen[1].msg, 3024u);
    EXPECT_EQ(owner.seen[1].lReturn, 30240);  // the after call sees the result
    EXPECT_EQ(base.size(), 3u);
    // A change of the lists counts from the next message.
    sc.DelMsg(3033, CSubclass::MSG_BEFORE);
    sc.AddMsg(77, CSubclass::MSG_BEFORE);
    EXPECT_EQ(plat::SendMessage(hwnd, 3033, 4), 30330);
    EXPECT_EQ(plat::SendMessage(hwnd, 77, 5), 770);
    ASSERT_EQ(owner.seen.size(), 3u);
    EXPECT_EQ(owner.seen[2].msg, 77u);
    EXPECT_TRUE(owner.seen[2].before);
    // While hooked, this reaches the window's procedure and gives 5 * 10 = 50. Once unhooked there
    // is nothing to call and the result is 0.
    EXPECT_EQ(sc.CallOrigWndProc(5, 0, 0), 50);
    EXPECT_TRUE(sc.UnSubclass());
    EXPECT_EQ(sc.CallOrigWndProc(5, 0, 0), 0);
}

TEST_F(SubclassTest, EveryMessageBeforeAndAfter) {
    Owner owner;
    CSubclass sc;
    sc.AddMsg(-1, CSubclass::MSG_BEFORE_AND_AFTER);
    sc.Subclass(hwnd, &owner);
    plat::SendMessage(hwnd, 1);
    plat::SendMessage(hwnd, 2);
    // Two messages with two calls each, in the order before, after, before, after. Index 3 is thus
    // the after call of message 2.
    ASSERT_EQ(owner.seen.size(), 4u);
    EXPECT_TRUE(owner.seen[0].before);
    EXPECT_FALSE(owner.seen[1].before);
    EXPECT_EQ(owner.seen[3].msg, 2u);
}

TEST_F(SubclassTest, OwnerHandlesOrChangesMessages) {
    Owner owner;
    CSubclass sc;
    sc.AddMsg(10, CSubclass::MSG_BEFORE_AND_AFTER);
    sc.Subclass(hwnd, &owner);
    // wParam picks the case: 1 is answered by the owner alone, 2 is changed on its way to the
    // window. The after call adds 1, so its having run shows in the result.
    owner.act = [](bool before, bool& handled, plat::LRESULT& r, plat::WPARAM& w) {
        if (before && w == 1) {
            handled = true;
            r = 42;
        }
        if (before && w == 2) w = 99;
        if (!before) r += 1;
    };
    EXPECT_EQ(plat::SendMessage(hwnd, 10, 1), 42);
    // A handled message stops at the owner. The result stays 42, not 43, because the after call is
    // skipped as well.
    EXPECT_TRUE(base.empty());
    EXPECT_EQ(owner.seen.size(), 1u);  // no after call
    // The window returns 10 * 10 = 100 and the after call makes it 101.
    EXPECT_EQ(plat::SendMessage(hwnd, 10, 2), 101);
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(base[0].second, 99u);
    EXPECT_EQ(owner.seen.back().wParam, 99u);
}

TEST_F(SubclassTest, SecondSubclassAndUnsubclassFail) {
    Owner owner;
    CSubclass sc;
    plat::HWND other = plat::CreateMessageWindow();
    ASSERT_TRUE(sc.Subclass(hwnd, &owner));
    // One object hooks one window at a time. The refused call leaves the first hook in place.
    EXPECT_FALSE(sc.Subclass(other, &owner));
    EXPECT_EQ(sc.HookedWindow(), hwnd);
    EXPECT_TRUE(sc.UnSubclass());
    EXPECT_FALSE(sc.UnSubclass());
    // A window that does not exist cannot be hooked but counts as hooked.
    plat::DestroyWindow(other);
    EXPECT_FALSE(sc.Subclass(other, &owner));
    EXPECT_EQ(sc.HookedWindow(), other);
    EXPECT_TRUE(sc.UnSubclass());
    // Each of the six calls leaves one line, the refused ones included.
    EXPECT_EQ(logLines(), QStringList({"Subclass", "Subclass", "UnSubclass", "UnSubclass", "Subclass", "UnSubclass"}));
}

TEST_F(SubclassTest, UnsubclassUnderAnotherHookKeepsThatHook) {
    Owner owner;
    // Held by pointer so that the object can be destroyed while the window and the hook above it
    // live on.
    auto sc = std::make_unique<CSubclass>();
    sc->AddMsg(-1, CSubclass::MSG_BEFORE);
    sc->Subclass(hwnd, &owner);
    int topSeen = 0;
    // Declared before it is assigned because the lambda reads top.previous through a reference. No
    // message may be sent until the assignment is done.
    plat::Hook top;
    top = plat::InstallWndProc(hwnd, [&](const plat::Msg& m) {
        ++topSeen;
        return top.previous(m) + 1;
    });
    // 7 * 10 = 70 from the window, plus 1 from the upper hook.
    EXPECT_EQ(plat::SendMessage(hwnd, 7), 71);
    EXPECT_EQ(owner.seen.size(), 1u);
    EXPECT_TRUE(sc->UnSubclass());
    // The upper hook still calls down through the place where the subclass sat, so that link has
    // to keep passing messages on after UnSubclass.
    EXPECT_EQ(plat::SendMessage(hwnd, 7), 71);
    EXPECT_EQ(topSeen, 2);
    EXPECT_EQ(owner.seen.size(), 1u);  // the owner hears nothing more
    sc.reset();                        // destroying the object keeps the window working
    EXPECT_EQ(plat::SendMessage(hwnd, 8), 81);
    EXPECT_EQ(base.size(), 3u);
}

TEST_F(SubclassTest, OwnerMayUnhookInsideItsCall) {
    Owner owner;
    CSubclass sc;
    sc.AddMsg(5, CSubclass::MSG_BEFORE_AND_AFTER);
    sc.Subclass(hwnd, &owner);
    owner.act = [&](bool before, bool&, plat::LRESULT&, plat::WPARAM&) {
        // The hook is removed while its own call is still running. The message must still reach
        // the window, giving 5 * 10 = 50, but the after call no longer takes place.
        if (before) sc.UnSubclass();
    };
    EXPECT_EQ(plat::SendMessage(hwnd, 5), 50);
    EXPECT_EQ(owner.seen.size(), 1u);
    EXPECT_EQ(base.size(), 1u);
    EXPECT_FALSE(sc.InIDE());
}
