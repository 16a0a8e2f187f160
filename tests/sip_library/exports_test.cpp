// The library's export table, its version record and initialisation
// without peers: the initialisation event, a taken port, and shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <elf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sip_library/ua/status.h"
#include "tests/sip_library/peers.h"

using namespace sipt;

namespace {

// Finds the VS_FIXEDFILEINFO of the ".note.vsversion" note in an ELF file.
bool ReadVersion(const std::string& path, std::uint32_t* ms, std::uint32_t* ls, std::uint32_t* type) {
    // Returns false for a missing file too: the stream then yields no bytes, so the size test
    // below fails before anything is parsed.
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    if (b.size() < sizeof(Elf64_Ehdr)) return false;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(b.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(b.data() + eh->e_shoff);
    // Section names are offsets into the string table section that e_shstrndx selects, so this
    // base must be known before a section can be matched by name.
    const char* names = b.data() + sh[eh->e_shstrndx].sh_offset;
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (std::strcmp(names + sh[i].sh_name, ".note.vsversion") != 0) continue;
        const char* n = b.data() + sh[i].sh_offset;
        std::uint32_t namesz, descsz, ntype;
        std::memcpy(&namesz, n, 4);
        std::memcpy(&descsz, n + 4, 4);
        std::memcpy(&ntype, n + 8, 4);
        if (ntype != 0x5653 || std::strcmp(n + 12, "VSVER") != 0) return false;
        // The descriptor starts at the next 4-byte boundary after the name: "VSVER" with its
        // terminator is 6 bytes, padded to 8, so the descriptor lies 20 bytes into the note.
        const char* desc = n + 12 + ((namesz + 3) & ~3u);
        const char* fixed = desc + 40;  // header (6) + key (32) + padding (2)
        std::uint32_t sig;
        std::memcpy(&sig, fixed, 4);
        if (sig != 0xFEEF04BDu) return false;
        // Offsets within VS_FIXEDFILEINFO: the high and low halves of the file version at 8 and
        // 12, the file type at 36. The outputs are written only once the signature has matched.
        std::memcpy(ms, fixed + 8, 4);
        std::memcpy(ls, fixed + 12, 4);
        std::memcpy(type, fixed + 36, 4);
        return true;
    }
    return false;
}

TEST(SipExports, AllTwentySevenByName) { EXPECT_EQ(Lib().found, 27) << LibPath(); }

TEST(SipExports, CarriesItsVersionRecord) {
    std::uint32_t ms = 0, ls = 0, type = 0;
    ASSERT_TRUE(ReadVersion(LibPath(), &ms, &ls, &type));
    std::uint64_t v = (std::uint64_t(ms) << 32) | ls;
    std::uint64_t min = (std::uint64_t(1) << 48) | (std::uint64_t(0) << 32) | (0u << 16) | 41u;
    EXPECT_GE(v, min);
    EXPECT_EQ(type, 2u);  // a library
}

// Gives each test its own event window, so indexes into win.events start from zero in every test.
// The tests shut the library down themselves, as the fixture has no teardown.
class SipInit : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        // A fatal failure here keeps the test body from running, so no test calls through an
        // incomplete export table.
        ASSERT_EQ(Lib().found, 27);
    }
    EventWindow win;
};

TEST_F(SipInit, InitPostsInitializedAndShutdownEndsDelivery) {
    Api& api = Lib();
    EXPECT_EQ(api.Shutdown(), 0);  // not initialised: nothing to do
    ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, 0, 0); }, api.Shutdown), 0);
    int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; });
    ASSERT_GE(i, 0);
    EXPECT_EQ(win.events[i].AccId, 0);
    EXPECT_EQ(win.events[i].CallId, 1);
    EXPECT_EQ(win.events[i].Code, 0);
    EXPECT_EQ(EventWindow::Text(win.events[i]), "Intialized!");
    EXPECT_EQ(api.Shutdown(), 0);
    // The count taken here serves twice: to show that the failed registration adds no event, and
    // as the place from which the wait after the restart begins.
    size_t n = win.events.size();
    int acc = -1;
    // Calls after shutdown fail without events: the stack is gone, so adding
    // the account is an invalid operation and no account id is given.
    EXPECT_EQ(api.Register("127.0.0.1", "alice", "x", &acc), ua::kEInvalidOp);
    EXPECT_EQ(acc, -1);
    // Delivers whatever is still queued before counting; without it a late event would go
    // unnoticed.
    plat::DispatchPosted();
    EXPECT_EQ(win.events.size(), n);
    // And the library starts again.
    ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, 0, -1); }, api.Shutdown), 0);
    // Searching from n skips the first start's event, which is still in the list and would
    // otherwise satisfy the wait at once.
    EXPECT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }, 5000, n), 0);
    EXPECT_EQ(api.Shutdown(), 0);
}

// Holds a UDP port with a plain socket for as long as Init runs, so that creating the transport
// must fail.
TEST_F(SipInit, TakenPortReportsTheErrorToTheWindow) {
    int port = FreePort();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Api& api = Lib();
    int rc = api.Init(win.hwnd(), port, 0, 0, 0);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 3);
    EXPECT_NE(rc, 4);
    int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventError; });
    ASSERT_GE(i, 0);
    std::string text = EventWindow::Text(win.events[i]);
    // rfind with position 0 matches only at the start, so this is a prefix test. The bound below
    // then leaves at most 79 characters for the error text.
    EXPECT_EQ(text.rfind("Error creating transport > ", 0), 0u) << text;
    EXPECT_LE(text.size(), std::strlen("Error creating transport > ") + 79);
    // The error event carries Init's own return code in CallId, and -1 as the account since none
    // is involved.
    EXPECT_EQ(win.events[i].CallId, rc);
    EXPECT_EQ(win.events[i].AccId, -1);
    EXPECT_EQ(api.Shutdown(), 0);
    close(fd);
    // The next attempt on a free port works.
    ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, 0, 0); }, api.Shutdown), 0);
    EXPECT_EQ(api.Shutdown(), 0);
}

TEST_F(SipInit, AskingForAMissingSoundCardRunsOnTheNullDevice) {
    Api& api = Lib();
    // An ALSA configuration without a single device: no card opens.
    TempDir dir;
    const std::string conf = dir.file("no-card.conf");
    std::ofstream(conf).close();
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // Init still returns 0: the missing card is reported by an error event, and the initialisation
    // event is expected as well.
    EXPECT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, -1, 0, 0); }, api.Shutdown), 0);
    int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventError; });
    ASSERT_GE(i, 0);
    EXPECT_EQ(win.events[i].CallId, ua::kENoSoundDev);
    EXPECT_EQ(EventWindow::Text(win.events[i]), "Error in check sound device > No usable sound device");
    EXPECT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
    EXPECT_EQ(api.Shutdown(), 0);
    // An unset variable and an empty one differ, so the old pointer decides, not the saved text.
    if (old)
        setenv("ALSA_CONFIG_PATH", saved.c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
}

}  // namespace
