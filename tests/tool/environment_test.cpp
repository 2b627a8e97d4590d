// The command in the environment a script gives it: closed standard
// descriptors, signals the parent left ignored (nohup, trap '' HUP, SIG_IGN),
// `ulimit -f`, `ulimit -v`, a malloc that fails, a reader that goes away,
// file names with control characters and very narrow terminals. Each is made
// for real, in a child of the test (fork and exec, or a child shell).
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"
#include "qtxogif.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A fresh folder with in.bmp (random-looking 8-bit pixels, so that its GIF
// is large) and the GIF the library makes of it.
struct Bench {
    std::string dir;
    Bytes gif;
    std::string at(const std::string& name) const { return dir + "/" + name; }
    bool hasTemporary() const {
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().rfind(".qtxogif-", 0) == 0) return true;
        return false;
    }
};

Bench MakeBench(const std::string& name, int32_t width = 600, int32_t height = 400) {
    Bench b;
    b.dir = ScratchPath("env-" + name);
    fs::remove_all(b.dir);
    fs::create_directories(b.dir);
    fs::copy_file(WriteBmp("env-" + name + ".bmp", width, height, 8), b.at("in.bmp"));
    const std::string reference = ScratchPath("env-" + name + "-ref.gif");
    EXPECT_EQ(QtxConvertFile(b.at("in.bmp").c_str(), reference.c_str(), nullptr, nullptr), QTX_OK);
    b.gif = ReadFileBytes(reference);
    return b;
}

// What the child does to its environment before it execs the command.
struct ChildSetUp {
    std::vector<int> close;   // descriptors to close
    std::vector<int> ignore;  // signals set to SIG_IGN
    int errorTo = -1;         // standard error onto this descriptor (else a file)
    std::vector<std::string> environment; // NAME=VALUE set in the child
};

struct Ran {
    int status = -1; // the exit status, or -1 when ended by a signal
    std::string out, err;
};

const std::string kOutFile = ScratchPath("env-stdout"), kErrFile = ScratchPath("env-stderr");

// Standard output goes to kOutFile, standard error to `errFile` unless the
// set-up gives it a descriptor.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const ChildSetUp& setUp,
            const std::string& errFile) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    dup2(open(kOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    const int err = setUp.errorTo >= 0 ? setUp.errorTo : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    for (int fd : setUp.close) close(fd);
    for (int s : setUp.ignore) signal(s, SIG_IGN);
    for (const std::string& e : setUp.environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

Ran Wait(pid_t child, const std::string& errFile) {
    int raw = 0;
    waitpid(child, &raw, 0);
    Ran r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(kOutFile);
    if (!errFile.empty()) r.err = Slurp(errFile);
    return r;
}

Ran RunIn(const std::string& dir, const std::vector<std::string>& args, const ChildSetUp& setUp = {}) {
    return Wait(Spawn(args, dir, setUp, kErrFile), kErrFile);
}

// --- closed standard descriptors ------------------------------------------

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
    std::vector<std::string> args; // after the command
    int status;
    const char* said; // in stderr, when it is open
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public testing::TestWithParam<ClosedCase> {};

// A descriptor the command opens (its temporary file) never takes the place
// of a closed standard one: the progress bar would be written into the GIF.
TEST_P(ClosedDescriptors, NeverReachTheGif) {
    const ClosedCase& c = GetParam();
    const Bench b = MakeBench(std::string("closed-") + c.name);
    std::vector<std::string> args{kCli};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran r = RunIn(b.dir, args, {c.closed, {}, -1, {}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.said) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    if (c.status == 0) EXPECT_EQ(ReadFileBytes(b.at("out.gif")), b.gif) << "byte for byte";
    else EXPECT_FALSE(fs::exists(b.at("out.gif")));
    EXPECT_FALSE(b.hasTemporary());
}

INSTANTIATE_TEST_SUITE_P(
    Command, ClosedDescriptors,
    testing::Values(
        ClosedCase{"StandardError", {2}, {"--progress", "in.bmp", "out.gif"}, 0, ""},
        ClosedCase{"StandardInput", {0}, {"--progress", "in.bmp", "out.gif"}, 0, ""},
        ClosedCase{"AllThree", {0, 1, 2}, {"--progress", "in.bmp", "out.gif"}, 0, ""},
        ClosedCase{"StandardInputNamedByDash", {0}, {"-", "out.gif"}, 1,
                   "qtxogif: (standard input): The input cannot be opened: Bad file descriptor (code 10)\n"},
        ClosedCase{"StandardOutputNamedByDash", {1}, {"in.bmp", "-"}, 1,
                   "(standard output): Bad file descriptor (code 14)\n"}),
    [](const testing::TestParamInfo<ClosedCase>& i) { return std::string(i.param.name); });

// --- signals the parent left ignored ----------------------------------------

struct IgnoredCase {
    const char* name;
    std::vector<std::string> prefix; // runs the command
    int ignoredByTheTest;            // SIG_IGN set before exec, or 0
    int sent;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredSignals : public testing::TestWithParam<IgnoredCase> {};

// The conversion is held mid-way, without timing, by a standard error that
// is a full pipe (its first progress redraw blocks); the signal is sent, the
// pipe drained, and the conversion must end as if nothing had come.
TEST_P(IgnoredSignals, StayIgnored) {
    const IgnoredCase& c = GetParam();
    const Bench b = MakeBench(std::string("ignored-") + c.name, 1200, 900);
    int err[2];
    ASSERT_TRUE(MakeFullPipe(err));
    std::vector<std::string> args = c.prefix;
    for (const char* a : {"--progress", "in.bmp", "out.gif"}) args.emplace_back(a);
    ChildSetUp setUp;
    setUp.errorTo = err[1];
    if (c.ignoredByTheTest) setUp.ignore.push_back(c.ignoredByTheTest);
    const pid_t child = Spawn(args, b.dir, setUp, "");
    ASSERT_GT(child, 0);
    close(err[1]);
    bool started = false;
    for (int i = 0; i < 2000 && !(started = b.hasTemporary()); ++i) usleep(5000);
    EXPECT_TRUE(started) << "the conversion never began";
    EXPECT_EQ(kill(child, c.sent), 0);
    char drain[4096];
    while (read(err[0], drain, sizeof drain) > 0) {
    }
    close(err[0]);
    const Ran r = Wait(child, "");
    EXPECT_EQ(r.status, 0) << "the signal was not left ignored";
    EXPECT_EQ(ReadFileBytes(b.at("out.gif")), b.gif);
    EXPECT_FALSE(b.hasTemporary());
}

INSTANTIATE_TEST_SUITE_P(
    Command, IgnoredSignals,
    testing::Values(IgnoredCase{"Nohup", {"nohup", kCli}, 0, SIGHUP},
                    IgnoredCase{"ShellTrap", {"sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", kCli}, 0, SIGHUP},
                    IgnoredCase{"InterruptIgnoredBeforeExec", {kCli}, SIGINT, SIGINT},
                    IgnoredCase{"TerminateIgnoredBeforeExec", {kCli}, SIGTERM, SIGTERM}),
    [](const testing::TestParamInfo<IgnoredCase>& i) { return std::string(i.param.name); });

// --- limits -------------------------------------------------------------------

// Past `ulimit -f` a write fails with EFBIG instead of SIGXFSZ ending the
// process: the message says so, and nothing is left.
TEST(Command, FileSizeLimitIsAWriteError) {
    const Bench b = MakeBench("fsize");
    ASSERT_GT(b.gif.size(), 150u * 1024) << "the GIF must pass the limit";
    WriteFileBytes(b.at("old.gif"), {'o', 'l', 'd'});
    for (const char* target : {"new.gif", "old.gif"}) {
        const Outcome r = Shell("cd " + Quote(b.dir) + " && ulimit -f 100 && " + kCli + " in.bmp " + target);
        EXPECT_EQ(r.status, 1) << target << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(target) + ": File too large (code "), std::string::npos) << r.err;
        EXPECT_FALSE(b.hasTemporary()) << target;
    }
    EXPECT_FALSE(fs::exists(b.at("new.gif")));
    EXPECT_EQ(ReadFileBytes(b.at("old.gif")), (Bytes{'o', 'l', 'd'}));
}

#ifndef QTX_SANITIZED
// What a run may say when memory runs out: each failure its one line, a
// code 64 with its reason, and every GIF that is there complete.
void ExpectCleanFailures(const Outcome& r, const Bench& b, const std::vector<std::string>& gifs,
                         const std::string& context) {
    if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) return;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << context << ": " << r.status << "\n" << r.err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("qtxogif: ", 0), 0u) << context << ": " << line;
        if (line.find("(code 64)") != std::string::npos) {
            EXPECT_NE(line.find("Cannot allocate memory"), std::string::npos) << context << ": " << line;
        }
    }
    EXPECT_FALSE(b.hasTemporary()) << context;
    for (const std::string& gif : gifs) {
        if (!fs::exists(b.at(gif))) continue;
        EXPECT_EQ(ReadFileBytes(b.at(gif)), b.gif) << context << ": " << gif << " is not whole";
        fs::remove(b.at(gif));
    }
}

// `ulimit -v` in a child shell: a bitmap through a pipe (read into one
// block, which a low limit refuses) under ever larger limits, and a batch of
// twelve on twelve threads (threads that cannot start leave their share to
// the others). Never an abort, never a temporary file left.
TEST(Command, AddressSpaceLimit) {
    const Bench b = MakeBench("ulimit-v", 2000, 1500);
    bool failed = false, converted = false;
    for (int limit = 6000; limit <= 30000; limit += 2000) {
        const Outcome r = Shell("cd " + Quote(b.dir) + " && ulimit -v " + std::to_string(limit) + " && cat in.bmp | " +
                                kCli + " - out.gif");
        ExpectCleanFailures(r, b, {"out.gif"}, "ulimit -v " + std::to_string(limit));
        failed = failed || (r.status == 1 && r.err.find("Cannot allocate memory (code 64)") != std::string::npos);
        converted = converted || r.status == 0;
    }
    EXPECT_TRUE(failed) << "no limit was low enough to fail";
    EXPECT_TRUE(converted) << "no limit was high enough to convert";

    std::string inputs;
    std::vector<std::string> gifs;
    fs::create_directory(b.at("out"));
    for (int i = 0; i < 12; ++i) {
        fs::copy_file(b.at("in.bmp"), b.at("in" + std::to_string(i) + ".bmp"));
        inputs += " in" + std::to_string(i) + ".bmp";
        gifs.push_back("out/in" + std::to_string(i) + ".gif");
    }
    for (int limit : {60000, 100000}) {
        const Outcome r = Shell("cd " + Quote(b.dir) + " && ulimit -v " + std::to_string(limit) + " && " + kCli +
                                " -q -j 12 -o out" + inputs);
        ExpectCleanFailures(r, b, gifs, "-j 12 under ulimit -v " + std::to_string(limit));
    }
}

// malloc, through a preloaded library, fails from the Nth call on, for every
// N up to past a whole run: a single file, and a batch on four threads.
TEST(Command, MallocThatFailsAfterNCalls) {
    const Bench b = MakeBench("malloc", 300, 200);
    fs::create_directory(b.at("out"));
    for (int i = 0; i < 4; ++i) fs::copy_file(b.at("in.bmp"), b.at("b" + std::to_string(i) + ".bmp"));
    struct Sweep {
        std::string args;
        std::vector<std::string> gifs;
        int last, step;
    };
    const Sweep sweeps[] = {{"in.bmp out.gif", {"out.gif"}, 240, 1},
                            {"-j 4 -o out b0.bmp b1.bmp b2.bmp b3.bmp",
                             {"out/b0.gif", "out/b1.gif", "out/b2.gif", "out/b3.gif"}, 800, 4}};
    for (const Sweep& s : sweeps) {
        bool failed = false, converted = false;
        for (int n = 0; n <= s.last; n += s.step) {
            const Outcome r = Shell("cd " + Quote(b.dir) + " && QTX_FAIL_MALLOC_AFTER=" + std::to_string(n) +
                                    " LD_PRELOAD=" + Quote(QTX_FAIL_MALLOC) + " " + kCli + " " + s.args);
            ExpectCleanFailures(r, b, s.gifs, s.args + " failing after " + std::to_string(n));
            failed = failed || r.status == 1;
            converted = converted || r.status == 0;
        }
        EXPECT_TRUE(failed && converted) << s.args << ": the sweep must cover failures and a whole run";
    }
}
// No thread can be started (pthread_create fails, through a preloaded
// library): a batch runs on the main thread alone with the same GIFs, and
// the signals, with no thread to take them, are taken by the conversion at
// its next progress report, which cancels it and removes its temporary.
TEST(Command, ThreadsThatCannotStart) {
    const Bench b = MakeBench("no-threads", 1200, 900);
    fs::create_directory(b.at("out"));
    for (int i = 0; i < 3; ++i) fs::copy_file(b.at("in.bmp"), b.at("b" + std::to_string(i) + ".bmp"));
    const Outcome batch = Shell("cd " + Quote(b.dir) + " && QTX_FAIL_THREADS=1 LD_PRELOAD=" + Quote(QTX_FAIL_MALLOC) +
                                " " + kCli + " -j 4 -o out b0.bmp b1.bmp b2.bmp");
    EXPECT_EQ(batch.status, 0) << batch.err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFileBytes(b.at("out/b" + std::to_string(i) + ".gif")), b.gif);

    WriteFileBytes(b.at("old.gif"), {'o', 'l', 'd'});
    int err[2];
    ASSERT_TRUE(MakeFullPipe(err));
    ChildSetUp setUp;
    setUp.errorTo = err[1];
    setUp.environment = {"QTX_FAIL_THREADS=1", std::string("LD_PRELOAD=") + QTX_FAIL_MALLOC};
    const pid_t child = Spawn({kCli, "--progress", "in.bmp", "old.gif"}, b.dir, setUp, "");
    ASSERT_GT(child, 0);
    close(err[1]);
    bool started = false;
    for (int i = 0; i < 2000 && !(started = b.hasTemporary()); ++i) usleep(5000);
    EXPECT_TRUE(started) << "the conversion never began";
    EXPECT_EQ(kill(child, SIGTERM), 0);
    char drain[4096];
    while (read(err[0], drain, sizeof drain) > 0) {
    }
    close(err[0]);
    const Ran r = Wait(child, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(ReadFileBytes(b.at("old.gif")), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(b.hasTemporary());
}
#endif

// --- messages -----------------------------------------------------------------

// A reader that goes away is a write error named as such.
TEST(Command, BrokenPipeIsNamed) {
    const Bench b = MakeBench("epipe");
    const Outcome r = Shell("cd " + Quote(b.dir) + " && { " + kCli +
                            " in.bmp - 2>err; echo $? >status; } | head -c 100 >/dev/null; cat err status");
    EXPECT_NE(r.out.find("(standard output): Broken pipe (code "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1\n"), std::string::npos) << r.out;
}

// A name that a shell would not take literally is quoted as coreutils quote
// it (ls is the peer), so a newline never splits a message.
TEST(Command, NamesAreQuotedAsCoreutilsQuoteThem) {
    const std::string dir = ScratchPath("env-names");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string name : {"plain.bmp", "a b.bmp", "it's.bmp", "x=y.bmp", "#a.bmp", "a#.bmp",
                                   "a\nb.bmp", "\nb.bmp", "a.bmp\n", "a\tb.bmp", "a\x01\x02.bmp", "a\x7f.bmp",
                                   "a\"b.bmp", "a'\"b.bmp"}) {
        WriteFileBytes(dir + "/" + name, {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'});
        const Ran ls = RunIn(dir, {"env", "LC_ALL=C", "ls", "-d", "--quoting-style=shell-escape", "--", name});
        ASSERT_EQ(ls.status, 0) << ls.err;
        const std::string shown = ls.out.substr(0, ls.out.size() - 1);
        const Ran ours = RunIn(dir, {kCli, "--", name, "out.gif"});
        EXPECT_EQ(ours.status, 1) << shown;
        EXPECT_EQ(ours.err.rfind("qtxogif: " + shown + ": ", 0), 0u) << ours.err;
        EXPECT_EQ(std::count(ours.err.begin(), ours.err.end(), '\n'), 1) << ours.err;
        // The bar's label too: its one line is redrawn, never broken.
        WriteFileBytes(dir + "/" + name, ReadFileBytes(WriteBmp("env-names-valid.bmp", 64, 100, 8)));
        const Ran bar = RunIn(dir, {kCli, "--progress", "--", name, "out.gif"});
        EXPECT_NE(bar.err.find("\r" + shown.substr(0, 4)), std::string::npos) << bar.err;
        EXPECT_EQ(std::count(bar.err.begin(), bar.err.end(), '\n'), 1) << bar.err;
    }
}

// The bar never reaches the terminal's last column, however narrow: the
// label goes first, then the bar, then the percentage; below four columns
// nothing is drawn.
TEST(Command, ProgressBarInANarrowTerminal) {
    const Bench b = MakeBench("columns", 64, 300);
    fs::copy_file(b.at("in.bmp"), b.at("second.bmp"));
    for (int columns = 1; columns <= 16; ++columns) {
        for (const std::string args : {"in.bmp out.gif", "-o . in.bmp second.bmp"}) {
            const Outcome r = Shell("cd " + Quote(b.dir) + " && COLUMNS=" + std::to_string(columns) + " " + kCli +
                                    " --progress " + args);
            const std::string context = "COLUMNS=" + std::to_string(columns) + " " + args + ": " + r.err;
            EXPECT_EQ(r.status, 0) << context;
            size_t start = 0;
            for (size_t end; (end = r.err.find_first_of("\r\n", start)) != std::string::npos; start = end + 1)
                EXPECT_LE(static_cast<int>(end - start), columns - 1) << context;
            if (columns >= 5) {
                EXPECT_NE(r.err.find("100%"), std::string::npos) << context;
            } else {
                EXPECT_EQ(r.err, "") << context;
            }
        }
    }
}

} // namespace
