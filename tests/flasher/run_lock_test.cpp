// One run per ECU: the target a run locks, and the lock itself (taken, found busy with the
// holder's process ID, released by the kernel when the holder ends, however it ends).
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "flasher/run_lock.h"
#include "support/child_process.h"

namespace {

TEST(RunLock, TargetsAreNamedCanonically) {
    struct Case {
        std::string target, expected;
    } cases[] = {
        {LOCK_strDoipTarget("veth1", "192.168.50.100", 13400, 0x1014), "doip veth1 192.168.50.100 port 13400 address 0x1014"},
        {LOCK_strDoipTarget("", "FD00:0:0::0001", 13400, 0x1014), "doip * fd00::1 port 13400 address 0x1014"},
        // A zone stands for the interface: both forms name one ECU.
        {LOCK_strDoipTarget("", "fe80::1%eth0", 13400, 0x10), "doip eth0 fe80::1 port 13400 address 0x0010"},
        {LOCK_strDoipTarget("eth0", "fe80::1", 13400, 0x10), "doip eth0 fe80::1 port 13400 address 0x0010"},
        {LOCK_strDoipTarget("", "127.0.0.1", 40001, 0x1014), "doip * 127.0.0.1 port 40001 address 0x1014"},
        // Two spellings of one address name one target: an IPv4-mapped address is its IPv4
        // address, a zone index the interface's name.
        {LOCK_strDoipTarget("", "::ffff:127.0.0.1", 40001, 0x1014), "doip * 127.0.0.1 port 40001 address 0x1014"},
        {LOCK_strDoipTarget("", "::FFFF:7F00:1", 40001, 0x1014), "doip * 127.0.0.1 port 40001 address 0x1014"},
        {LOCK_strDoipTarget("", "fe80::1%" + std::to_string(if_nametoindex("lo")), 13400, 0x10),
         "doip lo fe80::1 port 13400 address 0x0010"},
        {LOCK_strDoipTarget("", "fe80::1%lo", 13400, 0x10), "doip lo fe80::1 port 13400 address 0x0010"},
        {LOCK_strDoipTarget("", "fe80::1%999999", 13400, 0x10), "doip 999999 fe80::1 port 13400 address 0x0010"},
        {LOCK_strCanTarget("vcan0", 0x714, 0x77E), "can vcan0 tx 0x714 rx 0x77E"},
        {LOCK_strCanTarget("can1", 0x18DA10F1, 0x18DAF110), "can can1 tx 0x18DA10F1 rx 0x18DAF110"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.target, c.expected);
    // File names keep targets apart that differ only in characters a name cannot hold.
    EXPECT_NE(LOCK_strPath("doip a:b", "/d"), LOCK_strPath("doip a/b", "/d"));
    EXPECT_NE(LOCK_strPath("doip a_b", "/d"), LOCK_strPath("doip a b", "/d"));
    EXPECT_EQ(LOCK_strPath("can vcan0 tx 0x714 rx 0x77E", "/d"), "/d/kestrum_flasher.can_vcan0_tx_0x714_rx_0x77E.lock");
}

TEST(RunLock, ASecondRunIsRefusedWithTheHoldersProcessId) {
    testsupport::TempDir dir;
    long holder = 0;
    std::string error;
    EXPECT_EQ(LOCK_enTake("doip * 127.0.0.1 port 1 address 0x1014", dir.path(), &holder, &error), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake("doip * 127.0.0.1 port 1 address 0x1014", dir.path(), &holder, &error), LOCK_BUSY);
    EXPECT_EQ(holder, static_cast<long>(getpid()));
    EXPECT_EQ(LOCK_enTake("doip * 127.0.0.1 port 2 address 0x1014", dir.path(), &holder, &error), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake("x", dir.path() + "/missing", &holder, &error), LOCK_FAILED);
    EXPECT_NE(error.find("/missing/kestrum_flasher.x.lock - "), std::string::npos) << error;
}

// A run bound to an interface shares the address's lock with runs on other interfaces; a run on
// any interface holds it alone.
TEST(RunLock, SharedLocksGoSideBySideAndKeepAnExclusiveOneOut) {
    testsupport::TempDir dir;
    const std::string address = "doip * 127.0.0.1 port 1 address 0x1014";
    long holder = 0;
    std::string error;
    EXPECT_EQ(LOCK_enTake(address, dir.path(), &holder, &error, true), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake(address, dir.path(), &holder, &error, true), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake(address, dir.path(), &holder, &error), LOCK_BUSY);
    EXPECT_EQ(holder, static_cast<long>(getpid()));
    const std::string other = "doip * 127.0.0.1 port 2 address 0x1014";
    EXPECT_EQ(LOCK_enTake(other, dir.path(), &holder, &error), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake(other, dir.path(), &holder, &error, true), LOCK_BUSY);
}

// A lock file another user left behind (here: owned by nobody, in a sticky folder everyone may
// write, as /run/lock and /tmp are) is opened without O_CREAT, which protected_regular would
// refuse; whatever the file says, the holder named is the one the kernel knows.
TEST(RunLock, ALockFileOfAnotherUserIsTakenAndNamesNoFalseHolder) {
    testsupport::TempDir dir;
    const std::string target = "can vcan9 tx 0x714 rx 0x77E";
    const std::string path = LOCK_strPath(target, dir.path());
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    testsupport::writeFile(path, "1\n");  // a false holder: process 1
    chmod(path.c_str(), 0644);
    // Root gives the file to nobody; in a user namespace without that user (the armhf stage
    // runs in one) or as another user, the file stays this user's.
    if (geteuid() != 0 || chown(path.c_str(), 65534, 65534) != 0)
        std::printf("the lock file stays this user's (not root, or no user nobody here)\n");
    std::string guard = "0";
    FILE* sysctl = std::fopen("/proc/sys/fs/protected_regular", "r");
    if (sysctl != nullptr) {
        char c = '0';
        if (std::fread(&c, 1, 1, sysctl) == 1) guard = std::string(1, c);
        std::fclose(sysctl);
    }
    std::printf("fs.protected_regular is %s here\n", guard.c_str());
    long holder = 0;
    std::string error;
    EXPECT_EQ(LOCK_enTake(target, dir.path(), &holder, &error), LOCK_TAKEN) << error;
    EXPECT_EQ(LOCK_enTake(target, dir.path(), &holder, &error), LOCK_BUSY);
    EXPECT_EQ(holder, static_cast<long>(getpid()));  // not the 1 in the file
    EXPECT_EQ(testsupport::readFile(path), "1\n");  // the file is only opened, never written
}

TEST(RunLock, TheKernelReleasesTheLockOfAKilledHolder) {
    testsupport::TempDir dir;
    const std::string target = "can vcan7 tx 0x714 rx 0x77E";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long h = 0;
        std::string e;
        const char ok = LOCK_enTake(target, dir.path(), &h, &e) == LOCK_TAKEN ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char taken = 0;
    const bool reported = read(ready[0], &taken, 1) == 1;
    close(ready[0]);
    long holder = 0;
    std::string error;
    const LOCK_tenResult whileHeld = LOCK_enTake(target, dir.path(), &holder, &error);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reported && taken == 'y');
    EXPECT_EQ(whileHeld, LOCK_BUSY);
    EXPECT_EQ(holder, static_cast<long>(child));
    EXPECT_EQ(LOCK_enTake(target, dir.path(), &holder, &error), LOCK_TAKEN) << error;
}

}  // namespace
