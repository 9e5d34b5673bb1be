// The run lifecycle of the entry point against test doubles of the run operations
// (kestrum_flasher_double): exit codes, the closing line, verbosity, the ODX-F test mode and
// termination by signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "flasher/entry_process.h"

using entrytest::Outcome;
using entrytest::contains;
using entrytest::count;
using entrytest::kDouble;
using entrytest::kFinished;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::logMessages;
using testsupport::splitLines;

namespace {

using Env = std::map<std::string, std::string>;

// Google Test builds a new fixture for each TEST_F, so each test gets its own dir_. Every run
// inside one test's loops shares that directory, including the stdout and stderr files that
// start() writes there.
class EntryRun : public ::testing::Test {
protected:
    // Arguments for a run that passes configuration: an existing flash-file root.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        // The flash-file root is the temporary directory itself, which exists, so the
        // configuration check passes. Extra options go after it, so tests can add flags such as -v
        // or --logfile.
        std::vector<std::string> a{"--datflash_path", dir_.path()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Runs the double to its end and returns its Outcome. env carries the KESTRUM_DOUBLE_*
    // variables that choose how the double's init, main, deinit and test operations behave.
    Outcome run(const std::vector<std::string>& a, const Env& env = {}) {
        return entrytest::run(dir_, kDouble, a, env);
    }
    // Starts the double without waiting, so a test can signal it mid-run. The first argument is
    // the double's own path, and its output goes to the files "stdout" and "stderr" in dir_, which
    // tests can read while it runs.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& a, const Env& env) {
        std::vector<std::string> argv{kDouble};
        argv.insert(argv.end(), a.begin(), a.end());
        return std::make_unique<ChildProcess>(argv, dir_.file("stdout"), dir_.file("stderr"), env);
    }
    TempDir dir_;
};

// Picks from standard error the lines the double writes as it enters each operation, and strips
// the eight-character prefix. For example, "double: deinit" gives "deinit". Other lines, such as
// the program's own "kestrum_flasher:" messages, are dropped.
std::vector<std::string> markers(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : splitLines(err)) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (line.rfind("double: ", 0) == 0) out.push_back(line.substr(8));
    }
    return out;
}

}  // namespace

TEST_F(EntryRun, NormalEndLogsFinishedLastAndExitsWithTheResult) {
    // Whatever main returns becomes the exit code unchanged, and in every case the closing line is
    // logged once, as the last message.
    for (int code : {0, 1, 3, 5, 6, 7, 8}) {
        const Outcome o = run(args(), {{"KESTRUM_DOUBLE_MAIN", "return:" + std::to_string(code)}});
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.exitCode, code);
        EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "deinit"}));
        const std::vector<std::string> msgs = logMessages(o.out);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), kFinished) << code;
        EXPECT_EQ(count(msgs, kFinished), 1);
        // The message just before the closing line is the double's deinit line, so the closing
        // line is written after deinit.
        EXPECT_EQ(msgs[msgs.size() - 2], "DOUBLE: deinit");
    }
}

TEST_F(EntryRun, LogOrderOfARun) {
    const Outcome o = run(args());
    EXPECT_EQ(o.exitCode, 0);
    const std::vector<std::string> lines = splitLines(o.out);
    std::vector<std::string> msgs = logMessages(o.out);
    // Parameter dump, banner, the run operations, closing line.
    ASSERT_GE(msgs.size(), 5u);
    EXPECT_EQ(msgs[0], "Parameters:");
    std::size_t i = 1;
    while (i < msgs.size() && msgs[i].rfind("  Param:", 0) == 0) ++i;
    // After the dump come exactly five messages: the banner, the three operation lines and the
    // closing line.
    ASSERT_EQ(msgs.size() - i, 5u) << o.out;
    // The banner carries the version, a number in parentheses and a build timestamp. The day field
    // allows a leading space, as in a space-padded day of the month.
    EXPECT_TRUE(std::regex_match(
        msgs[i], std::regex(R"(Kestrum Flasher 3\.0\.3 \(10003\) - [A-Z][a-z]{2} [ 1-3][0-9] \d{4} \d\d:\d\d:\d\d)")))
        << msgs[i];
    // lines is indexed with the message index i. This checks the level and component tags on the
    // banner's raw line.
    EXPECT_NE(lines[i].find(": [INF    ] [KSTRMF] Kestrum Flasher"), std::string::npos);
    EXPECT_EQ(msgs[i + 1], "DOUBLE: init");
    EXPECT_EQ(msgs[i + 2], "DOUBLE: main");
    EXPECT_EQ(msgs[i + 3], "DOUBLE: deinit");
    EXPECT_EQ(msgs[i + 4], kFinished);
    EXPECT_NE(lines.back().find(": [INF    ] [KSTRMF] ----- Finished -----"), std::string::npos);
}

TEST_F(EntryRun, InitFailureExitsWith3WithoutClosingLine) {
    // A failing or throwing init exits with 3. Main and deinit never run, and no closing line is
    // written.
    for (const char* mode : {"fail", "throw"}) {
        const Outcome o = run(args(), {{"KESTRUM_DOUBLE_INIT", mode}});
        EXPECT_EQ(o.exitCode, 3) << mode;
        EXPECT_EQ(markers(o.err), std::vector<std::string>{"init"}) << mode;
        EXPECT_FALSE(contains(logMessages(o.out), kFinished)) << mode;
    }
    // A separate throwing run checks that the exception's text is logged with the "FLASH:
    // Exception:" prefix.
    const Outcome o = run(args(), {{"KESTRUM_DOUBLE_INIT", "throw"}});
    EXPECT_TRUE(contains(logMessages(o.out), "FLASH: Exception: init exploded"));
}

TEST_F(EntryRun, ExceptionFromTheRunEndsInAnOrderlyWay) {
    struct Case {
        const char* mode;
        const char* logged;
    };
    // A standard exception logs its text, while "throw_other" throws something whose text is not
    // logged, so "Unknown exception" appears instead. Both exit with 5, and deinit still runs.
    const Case cases[] = {{"throw", "FLASH: Exception: main exploded"}, {"throw_other", "FLASH: Unknown exception"}};
    for (const auto& c : cases) {
        const Outcome o = run(args(), {{"KESTRUM_DOUBLE_MAIN", c.mode}});
        EXPECT_EQ(o.exitCode, 5) << c.mode;
        EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "deinit"}));
        const std::vector<std::string> msgs = logMessages(o.out);
        EXPECT_TRUE(contains(msgs, c.logged)) << o.out;
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), kFinished);
    }
}

TEST_F(EntryRun, ReadIdentsSkipsTheFlashFileRootCheck) {
    // With --read_idents, a root that does not exist is not checked, so the whole run takes place
    // and exits with 0.
    const Outcome o = entrytest::run(dir_, kDouble, {"--read_idents", "--datflash_path", dir_.file("missing")});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "deinit"}));
}

TEST_F(EntryRun, RootThroughSymbolicLinkIsADirectory) {
    const std::string link = dir_.file("link");
    // The symbolic link points at dir_, so the root given is a link to a directory, and it is
    // accepted.
    ASSERT_EQ(symlink(dir_.path().c_str(), link.c_str()), 0);
    const Outcome o = entrytest::run(dir_, kDouble, {"--datflash_path", link});
    EXPECT_EQ(o.exitCode, 0);
}

TEST_F(EntryRun, VerbosityFollowsTheNumberOfVFlags) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> expected;
    };
    // Each -v adds one debug level, and "-vv" counts as two. Messages at "info", "warning",
    // "error" and "file" always show.
    const Case cases[] = {
        {{}, {"info", "warning", "error", "file"}},
        {{"-v"}, {"debug1", "info", "warning", "error", "file"}},
        {{"-vv"}, {"debug2", "debug1", "info", "warning", "error", "file"}},
        {{"-v", "-v", "-v"}, {"debug3", "debug2", "debug1", "info", "warning", "error", "file"}},
    };
    for (const auto& c : cases) {
        const Outcome o = run(args(c.flags), {{"KESTRUM_DOUBLE_MAIN", "levels"}});
        EXPECT_EQ(o.exitCode, 0);
        std::vector<std::string> levels;
        for (const auto& m : logMessages(o.out)) {
            // Strips the 14-character prefix "DOUBLE: level " to keep only the level name.
            if (m.rfind("DOUBLE: level ", 0) == 0) levels.push_back(m.substr(14));
        }
        EXPECT_EQ(levels, c.expected) << c.flags.size() << " flags";
        EXPECT_TRUE(contains(logMessages(o.out), "Parameters:")) << "the dump is written whatever -v says";
    }
}

TEST_F(EntryRun, OdxTestModeRunsNothingElse) {
    struct Case {
        const char* mode;
        int exitCode;
    };
    // With --test_odx_file, only the test operation runs. Failing or throwing both give 4, and no
    // closing line is written. The file name does not need to exist, because the double does not
    // read it.
    const Case cases[] = {{"ok", 0}, {"fail", 4}, {"throw", 4}};
    for (const auto& c : cases) {
        const Outcome o = run(args({"--test_odx_file", "no-such.odx"}), {{"KESTRUM_DOUBLE_TESTODX", c.mode}});
        EXPECT_EQ(o.exitCode, c.exitCode) << c.mode;
        EXPECT_EQ(markers(o.err), std::vector<std::string>{"testodx"}) << c.mode;
        EXPECT_FALSE(contains(logMessages(o.out), kFinished)) << c.mode;
    }
}

TEST_F(EntryRun, LogfileReceivesTheRunAndIsTruncated) {
    const std::string log = dir_.file("run.log");
    // The file is filled beforehand. If it were appended to, the first message would not be
    // "Parameters:".
    testsupport::writeFile(log, "old line\n");
    const Outcome o = run(args({"--logfile", log}), {{"KESTRUM_DOUBLE_MAIN", "return:1"}});
    EXPECT_EQ(o.exitCode, 1);
    // With --logfile, nothing goes to standard output.
    EXPECT_EQ(o.out, "");
    const std::vector<std::string> msgs = logMessages(testsupport::readFile(log));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "Parameters:");
    EXPECT_EQ(msgs.back(), kFinished);
}

// A log file that cannot be opened or written is said on standard error and the run goes on; a
// path that is not a regular file (a folder, a device other than the null device) is refused
// at start.
TEST_F(EntryRun, UnwritableLogfileIsReportedAndChangesNothingElse) {
    const std::string notRegular = "\": it exists and is not a regular file";
    const struct {
        const char* name;
        std::string path;
        std::string line;  // on standard error, at once
        bool refused;
    } cases[] = {
        {"missing folder", dir_.file("missing-dir/run.log"),
         "kestrum_flasher: cannot open the log file \"" + dir_.file("missing-dir/run.log") + "\": No such file or directory",
         false},
        {"a directory", dir_.path(), "kestrum_flasher: refusing the log file \"" + dir_.path() + notRegular, true},
        {"full disk", "/dev/full", "kestrum_flasher: refusing the log file \"/dev/full" + notRegular, true},
        // The null device is how a station drops the log: accepted, nothing said.
        {"null device", "/dev/null", "", false},
    };
    for (const auto& c : cases) {
        for (const char* result : {"return:0", "return:5"}) {
            // A run without --logfile gives the exit code to compare against. Two results, 0 and
            // 5, show that an accepted log path never changes the exit code.
            const Outcome plain = run(args(), {{"KESTRUM_DOUBLE_MAIN", result}});
            const Outcome o = run(args({"--logfile", c.path}), {{"KESTRUM_DOUBLE_MAIN", result}});
            // A refused path stops the run with 2 before any operation, so no markers appear.
            EXPECT_EQ(o.exitCode, c.refused ? 2 : plain.exitCode) << c.name << " " << result;
            EXPECT_EQ(o.out, "") << c.name;
            const std::vector<std::string> ran{"init", "main", "deinit"};
            EXPECT_EQ(markers(o.err), c.refused ? std::vector<std::string>() : ran) << c.name;
            if (c.line.empty()) {
                // An empty expected line means nothing about a log file may appear on standard
                // error.
                EXPECT_EQ(o.err.find("log file"), std::string::npos) << c.name << "\n" << o.err;
            } else {
                // count == 1 checks that the problem is reported exactly once.
                EXPECT_EQ(count(splitLines(o.err), c.line), 1) << c.name << "\n" << o.err;
            }
        }
    }
}

TEST_F(EntryRun, SigtermDuringTheRunShutsDownOnceWithExit15) {
    auto child = start(args(), {{"KESTRUM_DOUBLE_MAIN", "block"}});
    // The signal is only sent once main has started.
    ASSERT_TRUE(child->waitForOutput("double: main\n", true));
    child->signal(SIGTERM);
    const Outcome o = entrytest::finish(*child);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.exitCode, 15);
    // The run still goes on: what it started (hooks, unpacking) is ended before the shutdown.
    EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "abort", "deinit"}));
    const std::vector<std::string> msgs = logMessages(o.out);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), kFinished);
    EXPECT_EQ(count(msgs, kFinished), 1);
}

TEST_F(EntryRun, SigtermWhileTheRunLogsKeepsFinishedAsLastLine) {
    const std::string log = dir_.file("run.log");
    for (const bool toFile : {false, true}) {
        std::vector<std::string> a = args();
        if (toFile) a.insert(a.end(), {"--logfile", log});
        auto child = start(a, {{"KESTRUM_DOUBLE_MAIN", "spam"}});
        ASSERT_TRUE(child->waitForOutput("double: main\n", true));
        // The "spam" main logs without pause. The signal waits until message 500 is seen, so it
        // arrives while logging is under way. The wait is bounded at 20 seconds.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return testsupport::readFile(toFile ? log : dir_.file("stdout")).find("DOUBLE: spam 500\n") !=
                         std::string::npos; },
            std::chrono::seconds(20)));
        child->signal(SIGTERM);
        const Outcome o = entrytest::finish(*child);
        EXPECT_EQ(o.exitCode, 15);
        const std::string text = toFile ? testsupport::readFile(log) : o.out;
        const std::vector<std::string> lines = splitLines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(testsupport::logMessage(lines.back()), kFinished) << (toFile ? "file" : "stdout");
        EXPECT_EQ(count(logMessages(text), kFinished), 1);
        // Every line must carry the component tag. A line torn by the shutdown, or mixed with
        // another line, would lack it.
        for (const auto& line : lines) ASSERT_NE(line.find(" [KSTRMF] "), std::string::npos) << "torn line: " << line;
    }
}

TEST_F(EntryRun, SecondSigtermDuringShutdownDoesNothing) {
    // A deinit that takes 1000 ms keeps the shutdown open, so the next two signals arrive during
    // it.
    auto child = start(args(), {{"KESTRUM_DOUBLE_MAIN", "block"}, {"KESTRUM_DOUBLE_DEINIT_MS", "1000"}});
    ASSERT_TRUE(child->waitForOutput("double: main\n", true));
    child->signal(SIGTERM);
    ASSERT_TRUE(child->waitForOutput("double: deinit\n", true));
    child->signal(SIGTERM);
    child->signal(SIGTERM);
    const Outcome o = entrytest::finish(*child);
    EXPECT_EQ(o.exitCode, 15);
    // No second abort or deinit runs, and only one closing line is written.
    EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "abort", "deinit"}));
    const std::vector<std::string> msgs = logMessages(o.out);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), kFinished);
    EXPECT_EQ(count(msgs, kFinished), 1);
}

TEST_F(EntryRun, SigtermAfterTheRunEndedNormallyDoesNotChangeTheResult) {
    // The normal shutdown has begun (deinit is slow); a SIGTERM now finds nothing to do.
    auto child = start(args(), {{"KESTRUM_DOUBLE_MAIN", "return:6"}, {"KESTRUM_DOUBLE_DEINIT_MS", "1000"}});
    ASSERT_TRUE(child->waitForOutput("double: deinit\n", true));
    child->signal(SIGTERM);
    const Outcome o = entrytest::finish(*child);
    EXPECT_EQ(o.exitCode, 6);
    EXPECT_EQ(count(logMessages(o.out), kFinished), 1);
}

TEST_F(EntryRun, SigtermBeforeInitialisationHasItsDefaultAction) {
    // The double blocks in init, before the signal handling that the other signal tests rely on is
    // in place.
    auto child = start(args(), {{"KESTRUM_DOUBLE_INIT", "block"}});
    ASSERT_TRUE(child->waitForOutput("double: init\n", true));
    child->signal(SIGTERM);
    const Outcome o = entrytest::finish(*child);
    // The process is ended by the signal itself, not by an exit code, and so writes no closing
    // line.
    EXPECT_EQ(o.termSignal, SIGTERM);
    EXPECT_FALSE(contains(logMessages(o.out), kFinished));
}

TEST_F(EntryRun, InterruptHangUpAndQuitShutDownLikeSigtermWith128PlusTheSignal) {
    const struct {
        int sig;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGHUP, 129}, {SIGQUIT, 131}};
    for (const auto& c : cases) {
        auto child = start(args(), {{"KESTRUM_DOUBLE_MAIN", "block"}});
        ASSERT_TRUE(child->waitForOutput("double: main\n", true));
        child->signal(c.sig);
        const Outcome o = entrytest::finish(*child);
        ASSERT_TRUE(o.ended) << c.sig;
        // termSignal 0 means the process exited on its own instead of being killed by the signal.
        EXPECT_EQ(o.termSignal, 0) << c.sig;
        EXPECT_EQ(o.exitCode, c.exitCode) << c.sig;
        EXPECT_EQ(markers(o.err), (std::vector<std::string>{"init", "main", "abort", "deinit"})) << c.sig;
        const std::vector<std::string> msgs = logMessages(o.out);
        ASSERT_FALSE(msgs.empty()) << c.sig;
        EXPECT_EQ(msgs.back(), kFinished) << c.sig;
        EXPECT_EQ(count(msgs, kFinished), 1) << c.sig;
    }
}

TEST_F(EntryRun, SigsegvExitsWith11) {
    const Outcome o = run(args(), {{"KESTRUM_DOUBLE_MAIN", "segv"}});
    // A segmentation fault becomes exit code 11 rather than death by the signal.
    EXPECT_EQ(o.exitCode, 11);
    EXPECT_EQ(o.termSignal, 0);
}

TEST_F(EntryRun, SigpipeIsIgnored) {
    // The "sigpipe" main causes a SIGPIPE and then logs that it survived. This holds only if the
    // signal is ignored, and the run then ends normally with 0.
    const Outcome o = run(args(), {{"KESTRUM_DOUBLE_MAIN", "sigpipe"}});
    EXPECT_EQ(o.exitCode, 0);
    const std::vector<std::string> msgs = logMessages(o.out);
    EXPECT_TRUE(contains(msgs, "DOUBLE: survived SIGPIPE"));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), kFinished);
}
