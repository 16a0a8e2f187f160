// The test programs' share-out of loopback ports (loopback.h): a port one
// program picked is never handed to another while the first runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/loopback.h"

namespace {

// Runs `reserve` in a child that holds what it reserved until `release`
// is written to; returns the child's pid and the pipe's write end, or -1s.
std::pair<pid_t, int> HoldInChild(int first, int count) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return {-1, -1};
    pid_t pid = ::fork();
    if (pid == 0) {
        char ok = testnet::ReservePorts(first, count) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        while (::read(release[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    if (::read(ready[0], &ok, 1) != 1 || ok != '1') {
        ::close(release[1]);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ::close(ready[0]);
    return {pid, release[1]};
}

TEST(LoopbackPorts, APortAnotherProgramPickedIsNotHandedOutUntilThatProgramEnds) {
    const int port = testnet::FreePorts(3);
    ASSERT_GT(port, 0);
    // This program's own pick is not handed out again, not even to itself.
    EXPECT_FALSE(testnet::ReservePorts(port + 1, 1));

    const int other = port + 100;
    auto [pid, release] = HoldInChild(other, 3);
    ASSERT_GT(pid, 0);
    for (int p : {other, other + 2}) EXPECT_FALSE(testnet::ReservePorts(p, 1)) << p;
    EXPECT_FALSE(testnet::ReservePorts(other - 1, 2));  // overlaps the first

    char c = 'x';
    ASSERT_EQ(::write(release, &c, 1), 1);
    ::close(release);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_TRUE(testnet::ReservePorts(other, 3));
}

}  // namespace
