// The crash filter inside the process: its table, its one installation and
// the process settings it makes. The end itself is tested against the
// built service (crash_e2e_test).
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "service/host/crash_filter.h"

namespace {

TEST(CrashFilter, ExceptionCodesHaveTheirNames) {
    struct Case {
        std::uint32_t code;
        const char* name;
    };
    const Case cases[] = {{0x80000001u, "Guard Page Violation"},
                          {0x80000002u, "Data Type Misalignment"},
                          {0x80000003u, "Breakpoint"},
                          {0x80000004u, "Single Step"},
                          {0xC0000005u, "Access Violation"},
                          {0xC0000006u, "In Page Error"},
                          {0xC0000008u, "Invalid Handle"},
                          {0xC000001Du, "Illegal Instruction"},
                          {0xC0000025u, "Non Continuable Exception"},
                          {0xC0000026u, "Invalid Disposition"},
                          {0xC000008Cu, "Array Bounds Exceeded"},
                          {0xC000008Du, "Float Denormal Operand"},
                          {0xC000008Eu, "Divide By Zero"},
                          {0xC000008Fu, "Floating Point Inexact Result"},
                          {0xC0000090u, "Invalid Operation"},
                          {0xC0000091u, "Float Overflow"},
                          {0xC0000092u, "Float Stack Check"},
                          {0xC0000093u, "Float Underflow"},
                          {0xC0000094u, "Integer Divide By Zero"},
                          {0xC0000095u, "Integer Overflow"},
                          {0xC0000096u, "Privileged Instruction"},
                          {0xC00000FDu, "Stack Overflow"},
                          {0xC000013Au, "Control-C Exit"},
                          {0x00000000u, "Unknown (&H00000000)"},
                          {0x0000ABCDu, "Unknown (&H0000ABCD)"},
                          {0xE06D7363u, "Unknown (&HE06D7363)"},
                          {0xC0000007u, "Unknown (&HC0000007)"}};
    for (const Case& c : cases)
        EXPECT_EQ(modSystemExecption::ExceptionCodeText(c.code), QString::fromLatin1(c.name)) << std::hex << c.code;
}

TEST(CrashFilter, FatalSignalsStandForTheirExceptionCodes) {
    EXPECT_EQ(modSystemExecption::ExceptionCodeText(modSystemExecption::ExceptionCodeOfSignal(SIGSEGV)),
              QStringLiteral("Access Violation"));
    EXPECT_EQ(modSystemExecption::ExceptionCodeText(modSystemExecption::ExceptionCodeOfSignal(SIGILL)),
              QStringLiteral("Illegal Instruction"));
    EXPECT_EQ(modSystemExecption::ExceptionCodeOfSignal(SIGTERM), 0u);
}

TEST(CrashFilter, InstallsOnceIgnoresBrokenPipesAndSwitchesCoreFilesOff) {
    modSystemExecption::InstallSystemErrorHandler();
    ASSERT_TRUE(modSystemExecption::Installed());
    struct sigaction first{};
    sigaction(SIGSEGV, nullptr, &first);
    EXPECT_TRUE(first.sa_flags & SA_ONSTACK);
    EXPECT_TRUE(first.sa_flags & SA_SIGINFO);

    modSystemExecption::InstallSystemErrorHandler();  // a second call installs nothing
    struct sigaction second{};
    sigaction(SIGSEGV, nullptr, &second);
    EXPECT_EQ(first.sa_sigaction, second.sa_sigaction);

    for (int s : {SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction a{};
        sigaction(s, nullptr, &a);
        EXPECT_EQ(a.sa_sigaction, first.sa_sigaction) << s;
    }
    struct sigaction pipe{};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
    EXPECT_EQ(::raise(SIGPIPE), 0);  // ignored: the test goes on

    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    EXPECT_EQ(core.rlim_cur, 0u);
}

}  // namespace
