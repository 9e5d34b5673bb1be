// The output paths of the real kestrum_flasher (--report, and --logfile, --trace, --tls_keylog):
// what exists there and is not a regular file, or is the file of another output, is refused at
// start and never replaced; a folder that cannot take the report is said on standard error at
// start. The runs end at once (exit 3: no such CAN interface), which writes the report of a
// usable path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "flasher/entry_process.h"

namespace {

using testsupport::TempDir;
using testsupport::readFile;

struct Case {
    const char* name;
    // Prepares the directory; returns the --report value (empty: skip, with the reason in *why).
    std::function<std::string(const TempDir&, std::string* why)> prepare;
    bool withLog;        // --logfile <dir>/run.log
    int exitCode;        // 2 refused, 3 run
    const char* errLine;  // the start of the one line on standard error, or null for none
    std::string written;  // the file that holds the report afterwards ("" none)
    mode_t typeAfter;     // file type at the report path afterwards (S_IFIFO, ...), 0 when not checked
};

mode_t TypeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(ReportPath, RefusedAtStartOrWrittenCorrectly) {
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"new file", [](const TempDir& d, std::string*) { return d.file("r.json"); }, false, 3, nullptr, "r.json",
         S_IFREG},
        {"FIFO",
         [](const TempDir& d, std::string*) {
             mkfifo(d.file("fifo").c_str(), 0644);
             return d.file("fifo");
         },
         false, 2, "kestrum_flasher: refusing the run report", "", S_IFIFO},
        {"character device",
         [](const TempDir& d, std::string* why) {
             // A node of the null device of the test's own: a fault here never touches /dev.
             if (mknod(d.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                 *why = "cannot create a device node here";
                 return std::string();
             }
             return d.file("null");
         },
         false, 2, "kestrum_flasher: refusing the run report", "", S_IFCHR},
        {"symbolic link to standard output",
         [](const TempDir& d, std::string*) {
             symlink("/dev/stdout", d.file("out").c_str());
             return d.file("out");
         },
         false, 2, "kestrum_flasher: refusing the run report", "", S_IFLNK},
        {"symbolic link to a file",
         [](const TempDir& d, std::string*) {
             testsupport::writeFile(d.file("target.json"), "old");
             symlink(d.file("target.json").c_str(), d.file("link.json").c_str());
             return d.file("link.json");
         },
         false, 3, nullptr, "target.json", S_IFLNK},
        {"the log file", [](const TempDir& d, std::string*) { return d.file("run.log"); }, true, 2,
         "kestrum_flasher: refusing the run report", "", 0},
        {"the log file through a link",
         [](const TempDir& d, std::string*) {
             symlink(d.file("run.log").c_str(), d.file("log-link").c_str());
             return d.file("log-link");
         },
         true, 2, "kestrum_flasher: refusing the run report", "", S_IFLNK},
        {"missing folder", [](const TempDir& d, std::string*) { return d.file("missing/r.json"); }, false, 3,
         "kestrum_flasher: cannot write the run report", "", 0},
        // Root writes into a read-only folder; anyone else is told at start.
        {"read-only folder",
         [](const TempDir& d, std::string*) {
             mkdir(d.file("ro").c_str(), 0555);
             return d.file("ro/r.json");
         },
         false, 3, root ? nullptr : "kestrum_flasher: cannot write the run report", root ? "ro/r.json" : "", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string why;
        const std::string report = c.prepare(dir, &why);
        if (report.empty()) {
            std::printf("skipped \"%s\": %s\n", c.name, why.c_str());
            continue;
        }
        std::vector<std::string> args{"--read_idents", "--can_channel", "kestrum_none0", "--report", report};
        if (c.withLog) args.insert(args.end(), {"--logfile", dir.file("run.log")});
        const entrytest::Outcome o = entrytest::run(dir, entrytest::kFlasher, args);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.name << "\n" << o.err;
        // The program's own lines (the CAN layer reports its failed sockets on standard error too).
        std::vector<std::string> errLines;
        for (const auto& line : testsupport::splitLines(o.err))
            if (line.rfind("kestrum_flasher:", 0) == 0) errLines.push_back(line);
        if (c.errLine == nullptr) {
            EXPECT_TRUE(errLines.empty()) << c.name << "\n" << o.err;
        } else {
            ASSERT_EQ(errLines.size(), 1u) << c.name << "\n" << o.err;
            EXPECT_EQ(errLines[0].rfind(c.errLine, 0), 0u) << c.name << "\n" << o.err;
        }
        if (c.typeAfter != 0) {
            EXPECT_EQ(TypeOf(report), c.typeAfter) << c.name;
        }
        if (!c.written.empty()) {
            EXPECT_NE(readFile(dir.file(c.written)).find("\"schema_version\": 1"), std::string::npos) << c.name;
        } else if (TypeOf(report) == S_IFREG) {
            EXPECT_EQ(readFile(report).find("schema_version"), std::string::npos) << c.name;
        }
        if (c.withLog) {
            EXPECT_NE(readFile(dir.file("run.log")).find("[KSTRMF] Parameters:"), std::string::npos) << c.name;
        }
        chmod(dir.file("ro").c_str(), 0755);  // so that the directory can go
    }
}

// Every output: a FIFO (whose open would block the program) is refused at start; so is every
// pair of outputs naming one file, directly, through a symbolic or a hard link, or by two
// spellings of a file not there yet. The refused output never writes: a file of two outputs
// keeps its content unless one of them is the log, which then holds the refusal.
TEST(OutputPaths, FifosAndSharedFilesAreRefusedAtStart) {
    const struct {
        const char* option;
        const char* what;
    } outputs[] = {{"--logfile", "the log file"},
                   {"--report", "the run report"},
                   {"--trace", "the trace file"},
                   {"--tls_keylog", "the key log"}};
    const std::string kOld = "old content\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;  // with "@" for the directory of the run
        std::string line;               // on standard error, with "@" likewise
        bool logged;                    // the log is one of the two: the shared file holds it
    };
    std::vector<Case> cases;
    for (const auto& o : outputs) {
        cases.push_back({std::string("FIFO ") + o.option, {o.option, "@/fifo"},
                         std::string("kestrum_flasher: refusing ") + o.what + " \"@/fifo\": it exists and is not a regular file",
                         false});
    }
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
            const struct {
                const char* form;
                const char* first;
                const char* second;
            } forms[] = {{"one file", "@/shared", "@/shared"},
                         {"symbolic link", "@/shared", "@/sym"},
                         {"hard link", "@/shared", "@/hard"},
                         {"one new file", "@/new", "@/sub/../new"}};
            for (const auto& f : forms) {
                cases.push_back({std::string(outputs[i].option) + " " + outputs[j].option + " " + f.form,
                                 {outputs[i].option, f.first, outputs[j].option, f.second},
                                 std::string("kestrum_flasher: refusing ") + outputs[j].what + " \"" + f.second +
                                     "\": it is " + outputs[i].what,
                                 i == 0});
            }
        }
    }
    const auto fill = [](std::string text, const std::string& dir) {
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
        return text;
    };
    for (const Case& c : cases) {
        TempDir dir;
        mkfifo(dir.file("fifo").c_str(), 0600);
        mkdir(dir.file("sub").c_str(), 0755);
        testsupport::writeFile(dir.file("shared"), kOld);
        symlink(dir.file("shared").c_str(), dir.file("sym").c_str());
        link(dir.file("shared").c_str(), dir.file("hard").c_str());
        std::vector<std::string> args{"--read_idents", "--can_channel", "kestrum_none0"};
        for (const std::string& a : c.args) args.push_back(fill(a, dir.path()));
        const entrytest::Outcome o = entrytest::run(dir, entrytest::kFlasher, args);
        EXPECT_TRUE(o.ended) << c.name;  // the child is killed after the runner's bound otherwise
        EXPECT_EQ(o.exitCode, 2) << c.name << "\n" << o.err;
        std::vector<std::string> errLines;
        for (const auto& line : testsupport::splitLines(o.err))
            if (line.rfind("kestrum_flasher:", 0) == 0) errLines.push_back(line);
        EXPECT_EQ(errLines, std::vector<std::string>{fill(c.line, dir.path())}) << c.name;
        EXPECT_EQ(TypeOf(dir.file("fifo")), static_cast<mode_t>(S_IFIFO)) << c.name;
        const bool logInNew = c.logged && c.args[1] == "@/new";
        const std::string shared = readFile(dir.file("shared"));
        if (c.logged && !logInNew) {
            EXPECT_NE(shared.find("CFG: refusing"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(shared, kOld) << c.name;
        }
        // A new file is created by the log alone.
        if (logInNew) {
            EXPECT_NE(readFile(dir.file("new")).find("CFG: refusing"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(TypeOf(dir.file("new")), 0u) << c.name;
        }
    }
}

}  // namespace
