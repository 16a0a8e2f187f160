// One case that starts the fault program with the fault named in
// $VOSTREL_SANITIZER_FAULT and waits for its end; the report check this test
// program links must then fail the case (sanitizer_reports_test).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

TEST(Probe, StartsTheFaultProgram) {
    const char* fault = std::getenv("VOSTREL_SANITIZER_FAULT");
    ASSERT_NE(fault, nullptr);
    std::string program = VOSTREL_TEST_DIR "/sanitizer_child";
    char* argv[] = {program.data(), const_cast<char*>(fault), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::printf("fault program %d ended with %d\n", static_cast<int>(pid), status);
}
