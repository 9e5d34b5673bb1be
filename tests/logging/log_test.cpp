// The flasher's logger: line format, severity tags, verbosity filter, message cut, file text,
// switching destinations and writing what is queued at normal exit. Scenarios that need the
// logger's start-up and exit run in kestrum_log_child processes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/log_internal.h"
#include "support/child_process.h"
#include "support/log_lines.h"

using testsupport::ChildProcess;
using testsupport::logMessage;
using testsupport::logMessages;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;

namespace {

// Matches the start of a logged line: a 20-character timestamp ending in a space, ": [", a
// 7-character tag padded with spaces (all spaces for file output), then "] [KSTRMF] ". Group 1
// captures the tag, which tagOf returns.
const std::regex kHeader(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d : \[(DBG3   |DBG2   |DBG1   |INF    |WRN    |ERR    |       )\] \[KSTRMF\] )");

struct ChildRun {
    int exitCode;
    std::string out;
    std::string err;
};

// The given arguments follow the child binary path, and the child's streams go to files in dir. A
// child that does not end is recorded as a failure, but its exit code and output are still
// returned so the caller's checks run.
ChildRun runChild(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRUM_LOG_CHILD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, dir.file("stdout"), dir.file("stderr"));
    EXPECT_TRUE(child.wait()) << "log child did not end";
    return {child.exitCode(), child.out(), child.err()};
}

std::string tagOf(const std::string& line) {
    std::smatch m;
    if (std::regex_search(line, m, kHeader)) return m[1].str();
    return "<none>";
}

}  // namespace

TEST(LogHeader, TagPerSeverity) {
    struct Case {
        int severity;
        const char* tag;
    };
    const Case cases[] = {
        {0, ": [DBG3   ]"}, {1, ": [DBG3   ]"}, {2, ": [DBG2   ]"}, {3, ": [DBG1   ]"}, {4, ": [INF    ]"},
        {5, ": [WRN    ]"}, {6, ": [ERR    ]"}, {7, ": [       ]"}, {8, ": [DBG3   ]"}, {-1, ": [DBG3   ]"},
    };
    for (const auto& c : cases) {
        const std::string header = logging::make_header(c.severity);
        // A header is at least 41 characters: 20 for the timestamp, 11 for ": [TAG    ]" and 10
        // for " [KSTRMF] ". Severities 0, 8 and -1 lie outside 1..7 and fall back to the DBG3 tag,
        // while 7 (file) gets the blank tag.
        ASSERT_GE(header.size(), 20u + 11u + 10u) << header;
        EXPECT_EQ(header.substr(20, 11), c.tag) << "severity " << c.severity;
        EXPECT_EQ(header.substr(31), " [KSTRMF] ") << "severity " << c.severity;
        EXPECT_TRUE(std::regex_match(header.substr(0, 20), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
            << header;
    }
}

TEST(LogHeader, SeverityValues) {
    EXPECT_EQ(logging::debug3, 1);
    EXPECT_EQ(logging::debug2, 2);
    EXPECT_EQ(logging::debug1, 3);
    EXPECT_EQ(logging::info, 4);
    EXPECT_EQ(logging::warning, 5);
    EXPECT_EQ(logging::error, 6);
    EXPECT_EQ(logging::file, 7);
}

TEST(LogLevels, FilterByVerbosity) {
    struct Case {
        const char* level;  // empty: start-up level
        std::vector<std::string> expected;
    };
    const std::vector<std::string> all{"line debug3", "line debug2",  "line debug1", "line info",
                                       "line warning", "line error", "line file 7", "line filetext"};
    // Level n keeps severities of n and above, so "2" drops only "line debug3", and 0 or 1 keep
    // all eight lines. Levels 6 and 9 both still keep the error line and the two file lines, so
    // those are never filtered. An empty level means the start-up verbosity, which behaves like
    // level 3.
    const Case cases[] = {
        {"", {"line debug1", "line info", "line warning", "line error", "line file 7", "line filetext"}},
        {"4", {"line info", "line warning", "line error", "line file 7", "line filetext"}},
        {"3", {"line debug1", "line info", "line warning", "line error", "line file 7", "line filetext"}},
        {"2", {"line debug2", "line debug1", "line info", "line warning", "line error", "line file 7", "line filetext"}},
        {"1", all},
        {"0", all},
        {"6", {"line error", "line file 7", "line filetext"}},
        {"9", {"line error", "line file 7", "line filetext"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"levels"};
        // An empty level adds no argument, so the child keeps its start-up verbosity.
        if (*c.level != '\0') args.push_back(c.level);
        const ChildRun run = runChild(dir, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(logMessages(run.out), c.expected) << "level '" << c.level << "'";
        EXPECT_EQ(run.err, "");
    }
}

TEST(LogLevels, EveryLineCarriesItsTag) {
    TempDir dir;
    const ChildRun run = runChild(dir, {"levels", "1"});
    const std::vector<std::string> lines = splitLines(run.out);
    // The lines come out in the order they were logged, and both the file line and the file-text
    // line carry the blank tag.
    const std::vector<std::string> tags{"DBG3   ", "DBG2   ", "DBG1   ", "INF    ",
                                        "WRN    ", "ERR    ", "       ", "       "};
    ASSERT_EQ(lines.size(), tags.size()) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(tagOf(lines[i]), tags[i]) << lines[i];
        EXPECT_TRUE(std::regex_search(lines[i], kHeader)) << lines[i];
    }
}

// The 300 'a' are cut to 199. "%s-%d" is cut after the dash at 199 characters, so formatting
// happens before the cut. The 199 'c' sit exactly at the limit and stay whole, and 300 characters
// of file text are never cut.
TEST(LogFormat, MessagesAreCutAt199Characters) {
    TempDir dir;
    const ChildRun run = runChild(dir, {"cut"});
    const std::vector<std::string> msgs = logMessages(run.out);
    ASSERT_EQ(msgs.size(), 4u) << run.out;
    EXPECT_EQ(msgs[0], std::string(199, 'a'));
    EXPECT_EQ(msgs[1], std::string(198, 'b') + "-");
    EXPECT_EQ(msgs[2], std::string(199, 'c'));
    EXPECT_EQ(msgs[3], std::string(300, 'd')) << "file text is never cut";
}

// Only the first line of file text gets a header. Continuation lines keep their leading spaces as
// they were logged, and the next ordinary line gets a header again.
TEST(LogFormat, FileTextOfSeveralLinesHasOneHeader) {
    TempDir dir;
    const ChildRun run = runChild(dir, {"multiline"});
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(tagOf(lines[0]), "       ");
    EXPECT_EQ(logMessage(lines[0]), "first");
    EXPECT_EQ(lines[1], "   second");
    EXPECT_EQ(lines[2], "third");
    EXPECT_EQ(tagOf(lines[3]), "INF    ");
    EXPECT_EQ(logMessage(lines[3]), "after");
}

TEST(LogDestination, LinesBeforeAndAfterSwitchingLandInOrder) {
    TempDir dir;
    const std::string file = dir.file("run.log");
    const ChildRun run = runChild(dir, {"switch", file});
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> before, after;
    for (int i = 0; i < 50; ++i) {
        before.push_back("before " + std::to_string(i));
        after.push_back("after " + std::to_string(i));
    }
    // All 50 "before" lines stay on standard output and all 50 "after" lines go to the file, so
    // lines queued before the switch never land in the new file, and the order within each
    // destination holds.
    EXPECT_EQ(logMessages(run.out), before);
    EXPECT_EQ(logMessages(readFile(file)), after);
}

TEST(LogDestination, SwitchingKeepsVerbosityAndEachLoggerWritesItsOwnLines) {
    TempDir dir;
    const std::string f1 = dir.file("one.log");
    const std::string f2 = dir.file("two.log");
    // The debug2 lines reach both files only because the verbosity 2 set before the first switch
    // survives each later switch. The empty filename sends output back to standard output.
    const ChildRun run = runChild(dir, {"switch_chain", f1, f2});
    EXPECT_EQ(logMessages(run.out), (std::vector<std::string>{"to stdout 1", "to stdout 2"}));
    EXPECT_EQ(logMessages(readFile(f1)), (std::vector<std::string>{"to file1"}));
    EXPECT_EQ(logMessages(readFile(f2)), (std::vector<std::string>{"to file2 (verbosity kept)"}));
}

TEST(LogDestination, SwitchingTruncatesAnExistingFile) {
    TempDir dir;
    const std::string file = dir.file("run.log");
    testsupport::writeFile(file, "old content that must go\nsecond old line\n");
    runChild(dir, {"switch", file});
    const std::string text = readFile(file);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    // The first message in the file is "after 0", so opening the file truncated it rather than
    // appending to it.
    EXPECT_EQ(logMessages(text).front(), "after 0");
}

TEST(LogDestination, UnwritablePathChangesNothingElse) {
    TempDir dir;
    // The directory does not exist, so the open fails. The exit code stays 0 and nothing appears
    // on standard output.
    const ChildRun run = runChild(dir, {"unwritable", dir.file("missing-dir/run.log")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    // Only the report that the file cannot be opened, once.
    EXPECT_EQ(run.err, "kestrum_flasher: cannot open the log file \"" + dir.file("missing-dir/run.log") +
                           "\": No such file or directory\n");
}

// For each destination, all 3000 lines queued just before main returns must appear in order, so
// the normal exit drains the queue. An ASSERT inside the loop stops at the first mismatch instead
// of piling up 3000 failures.
TEST(LogExit, QueuedLinesAreWrittenAtNormalExit) {
    for (bool toFile : {false, true}) {
        TempDir dir;
        const std::string file = dir.file("run.log");
        std::vector<std::string> args{"exit"};
        if (toFile) args.push_back(file);
        const ChildRun run = runChild(dir, args);
        EXPECT_EQ(run.exitCode, 0);
        const std::vector<std::string> msgs = logMessages(toFile ? readFile(file) : run.out);
        ASSERT_EQ(msgs.size(), 3000u) << (toFile ? "file" : "stdout");
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(msgs[i], "queued " + std::to_string(i));
    }
}

TEST(LogWriter, WritesWhileTheProcessRuns) {
    TempDir dir;
    const std::string file = dir.file("run.log");
    ChildProcess child({KESTRUM_LOG_CHILD_BIN, "live", file}, dir.file("stdout"), dir.file("stderr"));
    // The child never exits by itself, so the line can reach the file only through the writer
    // thread while the process runs. The file is polled for up to 20 seconds, and SIGKILL then
    // ends the child without a normal exit.
    EXPECT_TRUE(testsupport::waitUntil([&] { return readFile(file).find("live line\n") != std::string::npos; },
                                       std::chrono::seconds(20)));
    child.signal(SIGKILL);
    child.wait();
}

TEST(LogWriter, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    TempDir dir;
    const std::string file = dir.file("run.log");
    const ChildRun run = runChild(dir, {"threads", file});
    EXPECT_EQ(run.exitCode, 0);
    // Where each thread's lines land depends on when the switch happened, so standard output and
    // the file are joined, with standard output first, and must hold 3200 lines in total. next[t]
    // is the line number expected next from thread t, so any gap or reordering within one thread
    // fails. A single digit in the pattern is enough for threads 0 to 7.
    std::vector<std::string> lines = splitLines(run.out);
    for (const auto& l : splitLines(readFile(file))) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u * 400u);
    int next[8] = {0};
    const std::regex body(R"(thread (\d) line (\d+))");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_search(line, kHeader)) << line;
        std::smatch m;
        const std::string msg = logMessage(line);
        ASSERT_TRUE(std::regex_match(msg, m, body)) << line;
        const int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t << " out of order";
        next[t] = std::stoi(m[2].str()) + 1;
    }
}

TEST(LogExit, CloseWritesTheQueueAndDropsLaterLines) {
    TempDir dir;
    const ChildRun run = runChild(dir, {"close"});
    EXPECT_EQ(run.exitCode, 0);
    // Only "kept" appears, so even the error line and the file text logged after LOG_vClose are
    // dropped.
    EXPECT_EQ(logMessages(run.out), (std::vector<std::string>{"kept"}));
}

TEST(LogWriter, DiscardDropsLinesButTheObserverStillSeesErrors) {
    TempDir dir;
    const ChildRun run = runChild(dir, {"discard"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(logMessages(run.out), (std::vector<std::string>{"before", "after"}));
    // The observer printed only the error line "dropped", and neither dropped line reached
    // standard output. The file text logged during discard is not observed, so standard error
    // holds exactly one line.
    EXPECT_EQ(run.err, "observed dropped\n");
}
