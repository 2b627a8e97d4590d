// The qtxogif command, run as a user runs it: exit statuses, messages, the
// output that appears only on success, batches, pipes and make run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"
#include "qtxogif.h"

namespace fs = std::filesystem;

namespace {

// The line for WriteJunk's file: the code's message and what the reader saw.
std::string NotABmp(const std::string& name) {
    // The wording comes from QtxResultMessage, so only the reader's detail and the number 350 are
    // fixed here. Callers compare this string, newline included, with the whole of standard error,
    // so one extra line of output fails them.
    return "qtxogif: " + name + ": " + QtxResultMessage(350) + ": it is not a BMP (it does not begin with \"BM\") (code 350)\n";
}

TEST(Command, HelpAndVersion) {
    Outcome help = Shell(kCli + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qtxogif [options] INPUT.bmp OUTPUT.gif"), std::string::npos);
    EXPECT_NE(help.out.find("-o DIR INPUT.bmp..."), std::string::npos);
    // The short option is held to the full text of the long one, not to a few words of it.
    EXPECT_EQ(Shell(kCli + " -h").out, help.out);
    Outcome version = Shell(kCli + " -V");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("qtxogif ") + QtxVersion() + "\n");
}

TEST(Command, UsageErrorsExitWith2) {
    const std::string bmp = WriteBmp("usage.bmp");
    // Each entry is one faulty command line: no operands, one operand, an unknown option, -o
    // without its folder, -o without inputs, three operands without -o, standard input into a
    // folder, and bad option values. For --colors, 1 and 257 lie just outside the 2 and 256 that
    // the next test sees accepted, and 16x has a number followed by a stray letter.
    for (const std::string& args : std::vector<std::string>{"", Quote(bmp), "--bogus " + Quote(bmp) + " x.gif", "-o", "-o " + Quote(ScratchPath("")),
                                   "a.bmp b.gif c.gif", "-o " + Quote(ScratchPath("")) + " -",
                                   "--colors=1 " + Quote(bmp) + " x.gif", "--colors 257 " + Quote(bmp) + " x.gif",
                                   "--colors=16x " + Quote(bmp) + " x.gif", "--dither=ordered " + Quote(bmp) + " x.gif"}) {
        Outcome r = Shell(kCli + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("qtxogif: "), std::string::npos) << args;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << args;
    }
}

// The true-colour options leave a palettized bitmap as it is.
TEST(Command, ColourOptionsAreTakenInEveryForm) {
    // A row of 31 pixels at 8 bits takes 31 bytes, which a BMP pads to 32, so the input has
    // padding too.
    const std::string bmp = WriteBmp("options.bmp", 31, 7, 8);
    const std::string plain = ScratchPath("options-plain.gif"), with = ScratchPath("options-with.gif");
    ASSERT_EQ(Shell(kCli + " " + Quote(bmp) + " " + Quote(plain)).status, 0);
    // The forms differ in how a value is attached: "--colors 2" takes the next word,
    // "--colors=256" carries its own. The bare --dither stands right before the input path, so it
    // must not take that path as its value.
    for (const char* args : {"--colors 2", "--colors=256 --dither", "--dither=none", "--dither=fs --colors=17"}) {
        Outcome r = Shell(kCli + " " + std::string(args) + " " + Quote(bmp) + " " + Quote(with));
        // All four runs write to the same file. This check matters to the next one: after a run
        // that failed, the GIF of the run before could still be there and compare equal.
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(ReadFileBytes(with), ReadFileBytes(plain)) << args;
    }
    const std::string help = Shell(kCli + " --help").out;
    for (const char* word : {"--colors=N", "--dither", "true colour", "alpha"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(Command, ConvertsAFileLikeTheLibrary) {
    const std::string bmp = WriteBmp("one.bmp", 123, 45, 4);
    const std::string gif = ScratchPath("one.gif"), reference = ScratchPath("one-ref.gif");
    Outcome r = Shell(kCli + " " + Quote(bmp) + " " + Quote(gif));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar when stderr is not a terminal";
    // The reference is made by the library inside the test process, so command and library are
    // compared on the same bitmap: 123 pixels at 4 bits need 62 bytes a row, padded to 64.
    ASSERT_EQ(QtxConvertFile(bmp.c_str(), reference.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(gif), ReadFileBytes(reference));
    // Both files are created under the same umask, since the command inherits the test's, so their
    // permissions can be compared directly.
    EXPECT_EQ(fs::status(gif).permissions(), fs::status(reference).permissions()) << "not left private";
}

TEST(Command, FailureSaysWhyAndLeavesNoOutput) {
    const std::string gif = ScratchPath("fail.gif");
    // A GIF left by an earlier run would make the checks for an absent file fail.
    fs::remove(gif);
    Outcome missing = Shell(kCli + " /nonexistent/in.bmp " + Quote(gif));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qtxogif: /nonexistent/in.bmp: The input cannot be opened: No such file or directory (code 10)\n");
    EXPECT_FALSE(fs::exists(gif));

    const std::string junk = WriteJunk("junk.bmp");
    Outcome bad = Shell(kCli + " " + Quote(junk) + " " + Quote(gif));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, NotABmp(junk));
    EXPECT_FALSE(fs::exists(gif));
    // By now two conversions to this folder have failed, one at opening the input and one at
    // reading it. Neither may leave a file with the temporary's name part beside the output.
    for (const auto& e : fs::directory_iterator(fs::path(gif).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".qtxogif-"), std::string::npos) << "temporary left behind";

    // An existing file at OUTPUT stays as it was.
    WriteFileBytes(gif, {1, 2, 3});
    EXPECT_EQ(Shell(kCli + " " + Quote(junk) + " " + Quote(gif)).status, 1);
    EXPECT_EQ(ReadFileBytes(gif), (std::vector<uint8_t>{1, 2, 3}));

    // The input is a good bitmap, so the failure can come only from the output's folder.
    Outcome folder = Shell(kCli + " " + Quote(WriteBmp("ok.bmp")) + " /nonexistent/out.gif");
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("(code 14)"), std::string::npos) << folder.err;
    EXPECT_NE(folder.err.find("No such file or directory"), std::string::npos) << folder.err;

    // /dev/full opens normally but fails every write with "no space left", which reaches the error
    // path for writing, with code 21 instead of the 14 above.
    Outcome full = Shell(kCli + " " + Quote(WriteBmp("full.bmp")) + " /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("(code 21)"), std::string::npos) << full.err;
}

TEST(Command, BatchIntoAFolderGoesOnAfterAFailure) {
    const std::string dir = ScratchPath("batch");
    fs::create_directories(dir);
    // The junk file stands in the middle, so gamma.gif exists only if the batch went on past the
    // failure. The capital .BMP shows that the extension is replaced whatever its case.
    const std::string a = WriteBmp("alpha.bmp", 10, 10, 1), b = WriteJunk("beta.bmp"), c = WriteBmp("gamma.BMP", 7, 3, 8);
    Outcome r = Shell(kCli + " -q -o " + Quote(dir) + " " + Quote(a) + " " + Quote(b) + " " + Quote(c));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, NotABmp(b));
    EXPECT_TRUE(DecodeGif(ReadFileBytes(dir + "/alpha.gif")).ok);
    EXPECT_TRUE(DecodeGif(ReadFileBytes(dir + "/gamma.gif")).ok);
    EXPECT_FALSE(fs::exists(dir + "/beta.gif"));
    // Without the junk file the same batch succeeds, though alpha.gif and gamma.gif already exist
    // from the first run.
    EXPECT_EQ(Shell(kCli + " --output-dir=" + Quote(dir) + " " + Quote(a) + " " + Quote(c)).status, 0);
}

TEST(Command, PipesGiveTheSameBytesAsFiles) {
    const std::string bmp = WriteBmp("pipe.bmp", 200, 150, 8), gif = ScratchPath("pipe.gif"),
                      piped = ScratchPath("piped.gif");
    ASSERT_EQ(Shell(kCli + " " + Quote(bmp) + " " + Quote(gif)).status, 0);
    // Here standard input is a regular file, which can be seeked; the run through cat below gives
    // the command a real pipe, which cannot.
    Outcome r = Shell(kCli + " - - < " + Quote(bmp) + " > " + Quote(piped));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(piped), ReadFileBytes(gif));
    Outcome through = Shell("cat " + Quote(bmp) + " | " + kCli + " - -");
    EXPECT_EQ(through.status, 0);
    EXPECT_EQ(std::vector<uint8_t>(through.out.begin(), through.out.end()), ReadFileBytes(gif));

    // The shell returns the status of a pipeline's last command, so the 1 checked below is the
    // converter's and not cat's.
    Outcome bad = Shell("cat " + Quote(WriteJunk("pipe-junk.bmp")) + " | " + kCli + " - -");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "") << "nothing reaches standard output after a failure";
    EXPECT_EQ(bad.err, NotABmp("(standard input)"));
    // Empty input has a code of its own, 8, and is not reported as a file that is not a BMP.
    Outcome empty = Shell(kCli + " - - < /dev/null");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("(code 8)"), std::string::npos) << empty.err;
}

// Runs the command with standard output on a terminal.
int RunOnTerminal(const std::vector<std::string>& args, std::string& said) {
    int master = -1;
    // forkpty makes one pseudo-terminal the child's standard input, output and error, so `said`
    // collects messages and any GIF bytes together.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit ends the forked copy at once, without running the
        // test program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    char buffer[4096];
    // Reading comes before waitpid because a child that fills the terminal's buffer would block
    // and never exit. On Linux the read ends with an error, not with 0, once the child's side is
    // closed, so either result ends the loop.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Command, RefusesToWriteAGifToATerminal) {
    std::string said;
    EXPECT_EQ(RunOnTerminal({kCli, WriteBmp("tty.bmp"), "-"}, said), 2);
    EXPECT_NE(said.find("refusing to write a GIF to a terminal"), std::string::npos) << said;
    EXPECT_EQ(said.find("GIF87a"), std::string::npos);
}

TEST(Command, ProgressBarOnRequestOnly) {
    const std::string bmp = WriteBmp("bar.bmp", 64, 300, 8), gif = ScratchPath("bar.gif");
    Outcome bar = Shell(kCli + " --progress " + Quote(bmp) + " " + Quote(gif));
    EXPECT_EQ(bar.status, 0);
    EXPECT_NE(bar.err.find("100%"), std::string::npos) << bar.err;
    EXPECT_NE(bar.err.find("bar.bmp ["), std::string::npos) << bar.err;
    EXPECT_EQ(bar.err.back(), '\n');
    // -q wins over --progress when both are given.
    Outcome quiet = Shell(kCli + " -q --progress " + Quote(bmp) + " " + Quote(gif));
    EXPECT_EQ(quiet.err, "");
}

// A batch on several threads gives what it gives on one: the same files,
// the same messages in input order, the same exit status.
TEST(Command, ParallelBatchIsTheSequentialOne) {
    std::string inputs;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "par" + std::to_string(i) + ".bmp";
        // Inputs 3 and 8 are junk. The others grow from 40x30 to 447x151, so conversions running
        // side by side take unequal time and may finish out of input order.
        const std::string path = i % 5 == 3 ? WriteJunk(name) : WriteBmp(name, 40 + 37 * i, 30 + 11 * i, i % 3 ? 8 : 4);
        inputs += " " + Quote(path);
    }
    std::vector<std::vector<uint8_t>> first;
    Outcome sequential;
    for (const char* jobs : {"1", "4", "16"}) {
        const std::string dir = ScratchPath(std::string("par-j") + jobs);
        // GIFs left by an earlier run would otherwise count as results of this one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        Outcome r = Shell(kCli + " -q -j " + jobs + " -o " + Quote(dir) + inputs);
        std::vector<std::vector<uint8_t>> files;
        for (int i = 0; i < 12; ++i) {
            const std::string gif = dir + "/par" + std::to_string(i) + ".gif";
            // A missing GIF is stored as an empty entry, so the comparison also covers which
            // inputs gave no file. The list thus has 12 entries after the pass with one job, and
            // `first` is empty in that pass alone, which becomes the reference.
            files.push_back(fs::exists(gif) ? ReadFileBytes(gif) : std::vector<uint8_t>{});
        }
        if (first.empty()) {
            first = files;
            sequential = r;
            EXPECT_EQ(r.status, 1);
            EXPECT_LT(r.err.find("par3.bmp"), r.err.find("par8.bmp")) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, sequential.status) << jobs;
        EXPECT_EQ(r.err, sequential.err) << jobs;
        EXPECT_TRUE(files == first) << jobs;
    }
    EXPECT_EQ(Shell(kCli + " -j 0 a.bmp b.gif").status, 2);
}

// One bar for the whole batch, and never wider than the terminal (COLUMNS
// when standard error is not one): every redraw fits a 50-column line.
TEST(Command, ProgressBarFitsTheWidthAndShowsTheBatch) {
    const std::string dir = ScratchPath("bar-batch");
    fs::create_directories(dir);
    // The name alone has 74 characters, more than the 50 columns set below, so the bar cannot show
    // it whole.
    const std::string longName = WriteBmp(std::string(70, 'n') + ".bmp", 64, 200, 8);
    Outcome one = Shell("COLUMNS=50 " + kCli + " --progress " + Quote(longName) + " " + Quote(dir + "/long.gif"));
    Outcome batch = Shell("COLUMNS=50 " + kCli + " --progress -j 3 -o " + Quote(dir) + " " + Quote(longName) + " " +
                          Quote(WriteBmp("b1.bmp", 64, 300, 8)) + " " + Quote(WriteBmp("b2.bmp", 64, 300, 4)));
    for (const Outcome& r : {one, batch}) {
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, redrawn";
        size_t start = 0;
        // Each stretch between carriage returns or newlines is one drawing of the bar. The limit
        // is 49, one less than COLUMNS, so the last column stays free.
        for (size_t cr; (cr = r.err.find_first_of("\r\n", start)) != std::string::npos; start = cr + 1)
            EXPECT_LE(cr - start, 49u) << r.err.substr(start, cr - start);
        EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    }
    EXPECT_NE(one.err.find("...nnn"), std::string::npos) << "a long name is shortened: " << one.err;
    EXPECT_NE(batch.err.find("3/3 files"), std::string::npos) << batch.err;
}

TEST(Command, MakeRunConvertsTheSample) {
    const std::string out = ScratchPath("sample.gif");
    // The empty first argument stands for the input and makes the script take its own sample, as
    // the message checked below shows. QTXOGIF_CLI tells it which binary to run.
    Outcome r = Shell("QTXOGIF_CLI=" + kCli + " " QTX_SOURCE_DIR "/scripts/run.sh '' " + Quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converted examples/sample.bmp; the GIF is at " + out), std::string::npos) << r.out;
    DecodedGif d = DecodeGif(ReadFileBytes(out));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 480);
    Outcome failing = Shell("QTXOGIF_CLI=" + kCli + " " QTX_SOURCE_DIR "/scripts/run.sh /nonexistent.bmp " + Quote(out));
    // The script must pass on the command's own exit status and message.
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("(code 10)"), std::string::npos);
}

TEST(Command, SampleIsWhatTheGeneratorMakes) {
    const std::string fresh = ScratchPath("fresh-sample.bmp");
    ASSERT_EQ(Shell(QTX_BINARY_DIR "/bin/make_sample " + Quote(fresh)).status, 0);
    // The sample kept in the source tree must equal the generator's output byte for byte, so a
    // change to the generator needs a newly made sample with it.
    EXPECT_EQ(ReadFileBytes(fresh), ReadFileBytes(QTX_SOURCE_DIR "/examples/sample.bmp"));
}

} // namespace
