// Where the command's GIF goes, one row per kind of target: new and existing
// files, links (to files, dangling, to devices), devices, FIFOs, pipes named
// as /dev/stdout or /proc/self/fd/N, a full disk, folders that cannot take a
// file, the input named as its own output (standard input too), standard
// input from a regular file, and batch names that collide.
// Each row checks the exit status, the message, the bytes and what is left
// in the folder.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.h"
#include "qtxogif.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The row's sandbox, filled in by the test body before any lambda of a Case sees it, and passed on
// as const. The shell first changes into dir, so the command lines mostly use bare names, while
// setUp and check run in the test's own process and must go through at(). gif is made in memory by
// the library, so comparing an output with it tests the command's writing against the same
// encoder.
struct Folder {
    std::string dir;
    std::string in; // dir/in.bmp, the row's input
    Bytes bmp, gif; // the input's bytes and the GIF they make
    // Plain joining, so a nested name works as well: at("sub/in.gif") is dir/sub/in.gif.
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The full path as one shell word, for the rows whose command line must name a file by a path
    // other than its bare name.
    std::string q(const std::string& name) const { return Quote(at(name)); }
    // Names in the folder, without the input.
    std::set<std::string> names() const {
        // Looks at the top level and does not descend: a subfolder counts as one name, whatever it
        // holds. A set makes the comparison independent of the order the directory is read in, and
        // comparing the whole set also catches a stray file that a test for one expected name
        // would miss.
        std::set<std::string> all;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "in.bmp") all.insert(e.path().filename().string());
        return all;
    }
};

// One row of the table. The test body runs setUp, then line in a shell, compares status and said,
// and runs check last. setUp and check may be null and are then skipped. The name becomes both the
// test's name and part of the scratch folder's, so it must be unique and made of letters and
// digits.
struct Case {
    const char* name;
    std::function<void(const Folder&)> setUp;
    std::function<std::string(const Folder&)> line; // the command line, run by the shell in dir
    int status;
    // Tested by its first character: an empty text demands an empty stderr, so a row that expects
    // success also fails on a stray warning.
    const char* said; // a part of stderr; "" for none at all
    std::function<void(const Folder&, const Outcome&)> check;
};

// Follows links, so for a link it gives the mode of the file behind it. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100640 becomes 0640. If stat fails, the
// zeroed structure gives 0, which equals none of the modes the rows expect.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Captured output is a string; copying it by its iterators keeps zero bytes, which a GIF is full
// of, so it can be compared with Folder::gif.
Bytes Cut(const std::string& s) { return {s.begin(), s.end()}; }

// The umask the command inherits (read by setting it, and set back).
mode_t CurrentUmask() {
    // The mask belongs to the whole process and is 0 between these two calls, so nothing may
    // create a file in between.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Content that is plainly no GIF, so an untouched target can be told from a replaced one. Its
// length matters as well: the row that starts at an offset skips exactly these three bytes.
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};
// Root passes the permission checks that refuse other users, so two rows expect different results
// for it. This must stay above kCases, whose status and said fields read it while the table is
// being initialised; constants in one source file are initialised from top to bottom.
const bool kRoot = geteuid() == 0;

// The lambdas capture nothing and get everything from the Folder, so they run at test time and not
// while the table is built. Rows are independent: each has a folder of its own and can run alone
// or in any order.
const Case kCases[] = {
    {"NewFile", nullptr, [](const Folder&) { return kCli + " in.bmp out.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(ReadFileBytes(f.at("out.gif")), f.gif);
         // With a umask of 022 this is 0666 & ~022 = 0644. The command inherits the test's umask
         // through the shell, so both sides use the same one.
         EXPECT_EQ(ModeOf(f.at("out.gif")), 0666 & ~CurrentUmask()) << "0666 less the umask";
     }},
    {"ExistingFileKeepsItsMode",
     [](const Folder& f) {
         WriteFileBytes(f.at("out.gif"), kOld);
         // chmod ignores the umask, so the mode is exactly 0640. Under the common umask 022 a new
         // file would get 0644, which makes a lost mode visible.
         chmod(f.at("out.gif").c_str(), 0640);
     },
     [](const Folder&) { return kCli + " in.bmp out.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(ReadFileBytes(f.at("out.gif")), f.gif);
         EXPECT_EQ(ModeOf(f.at("out.gif")), 0640u);
     }},
    // Replaced (keeping its mode) only by a process that may write it, such
    // as root; anyone else is refused, as an open for writing would be.
    {"ReadOnlyFile",
     [](const Folder& f) {
         WriteFileBytes(f.at("out.gif"), kOld);
         // Done after the write, since an ordinary user could not fill a file that is already
         // read-only.
         chmod(f.at("out.gif").c_str(), 0444);
     },
     [](const Folder&) { return kCli + " in.bmp out.gif"; }, kRoot ? 0 : 1, kRoot ? "" : "Permission denied (code 14)",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(ReadFileBytes(f.at("out.gif")), kRoot ? f.gif : kOld);
         // Holds for both kinds of user: root's replacement takes over the old mode, and a refused
         // run leaves the file as it was.
         EXPECT_EQ(ModeOf(f.at("out.gif")), 0444u);
     }},
    {"LinkToAFileReplacesTheFileAndKeepsTheLink",
     [](const Folder& f) {
         // Two hops, chain.gif to link.gif to real/target.gif, with the last in another folder.
         // Relative link texts are resolved from the folder that holds the link.
         fs::create_directory(f.at("real"));
         WriteFileBytes(f.at("real/target.gif"), kOld);
         fs::create_symlink("real/target.gif", f.at("link.gif"));
         fs::create_symlink("link.gif", f.at("chain.gif"));
     },
     [](const Folder&) { return kCli + " in.bmp chain.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         // is_symlink looks at the name itself without following it, so a regular file put in
         // place of either link fails here, even if its bytes were right.
         EXPECT_TRUE(fs::is_symlink(f.at("chain.gif")));
         EXPECT_TRUE(fs::is_symlink(f.at("link.gif")));
         EXPECT_EQ(ReadFileBytes(f.at("real/target.gif")), f.gif);
         // The new bytes belong in real/, so the top level must hold the same three names as
         // before the run.
         EXPECT_EQ(f.names(), (std::set<std::string>{"chain.gif", "link.gif", "real"}));
     }},
    {"DanglingLinkCreatesItsTarget", [](const Folder& f) { fs::create_symlink("made.gif", f.at("dangling.gif")); },
     [](const Folder&) { return kCli + " in.bmp dangling.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         // The link must survive and the missing file must appear under the name it points to, not
         // under the link's own.
         EXPECT_TRUE(fs::is_symlink(f.at("dangling.gif")));
         EXPECT_EQ(ReadFileBytes(f.at("made.gif")), f.gif);
     }},
    {"LinkToDevNullStays", [](const Folder& f) { fs::create_symlink("/dev/null", f.at("null.gif")); },
     [](const Folder&) { return kCli + " in.bmp null.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         EXPECT_TRUE(fs::is_symlink(f.at("null.gif")));
         // The device swallows the GIF, so the link is the one thing that may remain beside the
         // input.
         EXPECT_EQ(f.names(), (std::set<std::string>{"null.gif"}));
     }},
    {"DevNull", nullptr, [](const Folder&) { return kCli + " in.bmp /dev/null"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"DevStdoutIsAFile", nullptr, [](const Folder&) { return kCli + " in.bmp /dev/stdout > got.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(ReadFileBytes(f.at("got.gif")), f.gif);
         // On Linux this is a symbolic link in a system folder. A run as root that replaced the
         // name instead of writing through it would damage the machine the tests run on.
         EXPECT_TRUE(fs::is_symlink("/dev/stdout")) << "the system's link is left alone";
     }},
    {"DevStdoutAppendsToAFile", [](const Folder& f) { WriteFileBytes(f.at("got.gif"), kOld); },
     [](const Folder&) { return kCli + " in.bmp /dev/stdout >> got.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         // The expected file is the three old bytes followed by the GIF. Replacing or truncating
         // the target would lose the first three; writing from offset 0 would overwrite them.
         Bytes both = kOld;
         both.insert(both.end(), f.gif.begin(), f.gif.end());
         EXPECT_EQ(ReadFileBytes(f.at("got.gif")), both);
     }},
    {"DevStdoutIsAPipe", nullptr, [](const Folder&) { return kCli + " in.bmp /dev/stdout | cat"; }, 0, "",
     [](const Folder& f, const Outcome& r) { EXPECT_EQ(Cut(r.out), f.gif); }},
    {"DevStdoutIsASocket", nullptr,
     [](const Folder&) {
         // Linux cannot open a socket by its /dev/stdout path, unlike a pipe or a file, so this
         // needs a row of its own. The script must close its copy of b: otherwise recv would not
         // see the end once the command exits, and the loop would hang. It drains a before it
         // waits, because a command blocked on a full socket would not exit, and it passes the
         // command's status on. The script stands in single quotes for the shell, so its own
         // strings use double ones.
         return "/usr/bin/python3 -c 'import socket, subprocess, sys\n"
                "a, b = socket.socketpair()\n"
                "p = subprocess.Popen(sys.argv[1:], stdout=b)\n"
                "b.close()\n"
                "sys.stdout.buffer.write(b\"\".join(iter(lambda: a.recv(65536), b\"\")))\n"
                "sys.exit(p.wait())' " +
                kCli + " in.bmp /dev/stdout";
     },
     0, "", [](const Folder& f, const Outcome& r) { EXPECT_EQ(Cut(r.out), f.gif); }},
    {"DevStdinIsASocket", nullptr,
     [](const Folder&) {
         // The reverse direction: the bitmap is sent into the socket that is the command's
         // standard input. The SHUT_WR marks the end of the data; without it a reader that goes on
         // to the end of input would wait while the script waits for it.
         return "/usr/bin/python3 -c 'import socket, subprocess, sys\n"
                "a, b = socket.socketpair()\n"
                "p = subprocess.Popen(sys.argv[1:], stdin=b)\n"
                "b.close()\n"
                "a.sendall(open(\"in.bmp\", \"rb\").read())\n"
                "a.shutdown(socket.SHUT_WR)\n"
                "sys.exit(p.wait())' " +
                kCli + " /dev/stdin got.gif";
     },
     0, "", [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("got.gif")), f.gif); }},
    // A regular file on standard input is read where it lies, from its
    // offset on, and left at its end as a reading to the end leaves it.
    {"StandardInputIsAFile", nullptr, [](const Folder&) { return kCli + " - got.gif < in.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("got.gif")), f.gif); }},
    {"StandardInputFromAnOffsetOfAFile",
     [](const Folder& f) {
         // The file is "old" followed by the bitmap. The redirection on the braces gives head, the
         // command and cat one shared file offset: head moves it to 3, the command must start
         // there, and cat then copies whatever is left.
         Bytes padded = kOld;
         padded.insert(padded.end(), f.bmp.begin(), f.bmp.end());
         WriteFileBytes(f.at("padded.bmp"), padded);
     },
     [](const Folder&) { return "{ head -c 3 > /dev/null; " + kCli + " - - > got.gif; cat > rest; } < padded.bmp"; },
     0, "",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(ReadFileBytes(f.at("got.gif")), f.gif);
         // An empty rest shows that the shared offset stood at the end of the file after the
         // conversion. Had the command read by position and left the offset at 3, cat would have
         // copied the whole bitmap here.
         EXPECT_TRUE(ReadFileBytes(f.at("rest")).empty());
     }},
    {"ProcSelfFdIsAPipe", nullptr,
     [](const Folder&) { return "{ " + kCli + " in.bmp /proc/self/fd/3 3>&1 1>/dev/null; } | cat"; }, 0, "",
     [](const Folder& f, const Outcome& r) {
         // Redirections apply from left to right: 3 becomes the pipe first, then 1 becomes
         // /dev/null. Bytes that arrive here can therefore have come through descriptor 3 alone,
         // and a GIF sent to standard output by mistake would be lost.
         EXPECT_EQ(Cut(r.out), f.gif);
         EXPECT_TRUE(f.names().empty());
     }},
    {"FifoWithAReader", [](const Folder& f) { mkfifo(f.at("fifo.gif").c_str(), 0644); },
     [](const Folder&) { return "cat fifo.gif > got.gif & " + kCli + " in.bmp fifo.gif; s=$?; wait; exit $s"; }, 0,
     "",
     [](const Folder& f, const Outcome&) {
         // The reader runs in the background because opening a FIFO for writing blocks until
         // someone reads. The line saves the command's status in s before wait replaces $?, and
         // the wait makes sure that cat has finished got.gif before it is compared.
         EXPECT_EQ(ReadFileBytes(f.at("got.gif")), f.gif);
         // A command that renamed a finished file over the target would leave a regular file here.
         EXPECT_EQ(fs::status(f.at("fifo.gif")).type(), fs::file_type::fifo);
     }},
    {"FullDevice", nullptr, [](const Folder&) { return kCli + " in.bmp /dev/full"; }, 1,
     "The GIF could not be written: /dev/full: No space left on device (code 13)",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"FolderUnderAFile", [](const Folder& f) { WriteFileBytes(f.at("plain"), kOld); },
     [](const Folder&) { return kCli + " in.bmp plain/out.gif"; }, 1, "plain/out.gif: Not a directory (code 14)",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("plain")), kOld); }},
    // sysfs refuses new files even to root (EACCES, or EROFS where it is
    // mounted read-only): the message gives the system's reason.
    {"FolderThatTakesNoFile", nullptr, [](const Folder&) { return kCli + " in.bmp /sys/out.gif"; }, 1,
     "The output cannot be opened or created: /sys/out.gif: ",
     [](const Folder&, const Outcome& r) {
         // The reason differs between systems, so the text is not compared; the row checks that
         // something stands between the path and the code.
         const size_t at = r.err.find("/sys/out.gif: "), code = r.err.find(" (code 14)\n");
         // Must stop the check here: npos + 14 would wrap round to a small number and make the
         // next comparison meaningless.
         ASSERT_TRUE(at != std::string::npos && code != std::string::npos) << r.err;
         // 14 is the length of "/sys/out.gif: " (12 for the path, 2 for the colon and space), not
         // the error code. Equality would mean an empty reason.
         EXPECT_GT(code, at + 14) << "a reason: " << r.err;
     }},
    // Only a process that may write in the folder gets a file there.
    {"ReadOnlyFolder",
     [](const Folder& f) {
         fs::create_directory(f.at("sub"));
         // Mode 0555 still lets the folder be listed and entered, so the test body can search it
         // for leftovers afterwards.
         chmod(f.at("sub").c_str(), 0555);
     },
     [](const Folder&) { return kCli + " in.bmp sub/out.gif"; }, kRoot ? 0 : 1,
     kRoot ? "" : "sub/out.gif: Permission denied (code 14)",
     [](const Folder& f, const Outcome&) {
         EXPECT_EQ(fs::exists(f.at("sub/out.gif")), kRoot);
         // Write permission is given back because an ordinary user's remove_all, at the start of
         // the next run, needs it to delete anything inside the folder.
         chmod(f.at("sub").c_str(), 0755);
     }},
    {"MissingFolder", nullptr, [](const Folder&) { return kCli + " in.bmp none/out.gif"; }, 1,
     "none/out.gif: No such file or directory (code 14)", nullptr},
    // A folder as the last operand is -o FOLDER, as for cp and mv.
    {"AFolderAsOutput", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " in.bmp sub"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    {"SeveralInputsAndAFolderLast",
     [](const Folder& f) {
         fs::create_directory(f.at("sub"));
         fs::copy_file(f.in, f.at("x.bmp"));
     },
     [](const Folder&) { return kCli + " in.bmp x.bmp sub/"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         // Each name comes from the input's, with the extension replaced: in.bmp gives sub/in.gif
         // and x.bmp gives sub/x.gif.
         EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif);
         EXPECT_EQ(ReadFileBytes(f.at("sub/x.gif")), f.gif);
     }},
    {"SeveralInputsWithoutAFolderLast", [](const Folder& f) { fs::copy_file(f.in, f.at("x.bmp")); },
     [](const Folder&) { return kCli + " in.bmp x.bmp made.gif"; }, 2,
     "qtxogif: made.gif is not a folder: with more than two operands the last names the folder to write to\n"
     "qtxogif: to write each GIF beside its bitmap: qtxogif -b in.bmp x.bmp made.gif\n"
     "qtxogif: to write them all into one folder:   qtxogif -o DIR in.bmp x.bmp made.gif\n",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(f.names(), (std::set<std::string>{"x.bmp"})); }},
    // A folder that is not there is said once, before anything is made.
    {"MissingFolderLast", [](const Folder& f) { fs::copy_file(f.in, f.at("x.bmp")); },
     [](const Folder&) { return kCli + " in.bmp x.bmp none/"; }, 1,
     "qtxogif: the output folder none/ cannot be used: No such file or directory; nothing was converted\n",
     [](const Folder& f, const Outcome& r) {
         // Two inputs but one line: a complaint for each input would make this 2, and the search
         // for the message in the test body would still pass.
         EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
         // Neither the missing folder nor a GIF may have been made.
         EXPECT_EQ(f.names(), (std::set<std::string>{"x.bmp"}));
     }},
    {"MissingFolderByDashO", [](const Folder& f) { fs::copy_file(f.in, f.at("x.bmp")); },
     [](const Folder&) { return kCli + " -qo none/ in.bmp x.bmp"; }, 1,
     "qtxogif: the output folder none/ cannot be used: No such file or directory; nothing was converted\n",
     [](const Folder&, const Outcome& r) { EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err; }},
    {"FolderThatIsAFile", [](const Folder& f) { WriteFileBytes(f.at("plain"), kOld); },
     [](const Folder&) { return kCli + " --output-dir=plain in.bmp"; }, 1,
     "qtxogif: the output folder plain cannot be used: Not a directory; nothing was converted\n",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("plain")), kOld); }},
    // Beside each input, in its own folder.
    {"Beside",
     [](const Folder& f) {
         fs::create_directory(f.at("sub"));
         fs::copy_file(f.in, f.at("sub/x.bmp"));
     },
     [](const Folder&) { return kCli + " -b in.bmp sub/x.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) {
         // The second GIF must land in sub, the folder of its own bitmap, and not in the folder
         // the command was started from.
         EXPECT_EQ(ReadFileBytes(f.at("in.gif")), f.gif);
         EXPECT_EQ(ReadFileBytes(f.at("sub/x.gif")), f.gif);
     }},
    {"BesideByItsLongName", nullptr, [](const Folder& f) { return kCli + " --beside " + f.q("in.bmp"); }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("in.gif")), f.gif); }},
    {"BesideTakesNoDashO", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " -b -o sub in.bmp"; }, 2, "-b writes each GIF beside its bitmap; it takes no -o",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(fs::is_empty(f.at("sub"))); }},
    {"BesideTakesNoStandardInput", nullptr, [](const Folder&) { return kCli + " -b - < in.bmp"; }, 2,
     "'-' cannot be used with -b", [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"BesideNamesThatCollide", [](const Folder& f) { fs::copy_file(f.in, f.at("in.BMP")); },
     [](const Folder&) { return kCli + " -b in.bmp in.BMP"; }, 2,
     "qtxogif: in.bmp and in.BMP would both be written to in.gif\n",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(f.names(), (std::set<std::string>{"in.BMP"})); }},
    {"OneOperandAlone", nullptr, [](const Folder&) { return kCli + " in.bmp"; }, 2,
     "no output given for in.bmp: name a GIF or a folder after it, or use -b to write it beside the bitmap",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"DashOFolderWithOneInput", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " -o sub in.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    // How -o is given.
    {"BundledQuietAndOutput", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " -qo sub in.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    {"AttachedOutput", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " -osub in.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    {"AbbreviatedLongOutput", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " --out=sub in.bmp"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    {"OutputFileAfterTheInput", nullptr, [](const Folder&) { return kCli + " in.bmp -o made.gif"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(f.names(), (std::set<std::string>{"made.gif"})); }},
    {"OutputEndingInASlashIsAFolder", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder&) { return kCli + " in.bmp --output=sub/"; }, 0, "",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/in.gif")), f.gif); }},
    {"OutputDirIsAlwaysAFolder", nullptr, [](const Folder&) { return kCli + " --output-dir=none in.bmp"; }, 1,
     "qtxogif: the output folder none cannot be used: No such file or directory; nothing was converted\n",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"SeveralInputsNeedAFolder", nullptr, [](const Folder&) { return kCli + " -o made.gif in.bmp in.bmp"; }, 2,
     "with several inputs, -o must name a folder: made.gif",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(f.names().empty()); }},
    {"SameName", nullptr, [](const Folder&) { return kCli + " in.bmp in.bmp"; }, 1,
     "in.bmp: The output cannot be opened or created: in.bmp: same file as the input (code 14)", nullptr},
    {"SameFileByAnotherPath", [](const Folder& f) { fs::create_directory(f.at("sub")); },
     [](const Folder& f) { return kCli + " in.bmp " + f.q("sub/../in.bmp"); }, 1, "same file as the input (code 14)",
     nullptr},
    {"SameFileByAHardLink", [](const Folder& f) { fs::create_hard_link(f.in, f.at("hard.gif")); },
     [](const Folder&) { return kCli + " in.bmp hard.gif"; }, 1, "same file as the input (code 14)", nullptr},
    {"SameFileByASymbolicLink", [](const Folder& f) { fs::create_symlink("in.bmp", f.at("soft.gif")); },
     [](const Folder&) { return kCli + " in.bmp soft.gif"; }, 1, "same file as the input (code 14)", nullptr},
    {"SameFileAsStandardOutput", nullptr, [](const Folder&) { return kCli + " in.bmp /dev/stdout >> in.bmp"; }, 1,
     "/dev/stdout: same file as the input (code 14)", nullptr},
    {"SameFileAsStandardInput", nullptr, [](const Folder&) { return kCli + " - in.bmp < in.bmp"; }, 1,
     "(standard input): The output cannot be opened or created: in.bmp: same file as the input (code 14)", nullptr},
    {"SameFileOnStandardInputAndOutput", nullptr, [](const Folder&) { return kCli + " - - < in.bmp >> in.bmp"; }, 1,
     "(standard output): same file as the input (code 14)", nullptr},
    {"SameFileByDashO", nullptr, [](const Folder&) { return kCli + " in.bmp -o in.bmp"; }, 1,
     "same file as the input (code 14)", nullptr},
    {"SameFileInABatch",
     [](const Folder& f) {
         fs::create_directory(f.at("sub"));
         // The input is a bitmap that already bears the name x.gif and lies in the output folder,
         // so the output name derived from it, sub/x.gif, is the input itself. The check then
         // compares with the bitmap's bytes, not the GIF's.
         fs::copy_file(f.in, f.at("sub/x.gif"));
     },
     [](const Folder&) { return kCli + " -o sub sub/x.gif"; }, 1, "sub/x.gif: same file as the input (code 14)",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("sub/x.gif")), f.bmp); }},
    {"BatchNamesThatCollide",
     [](const Folder& f) {
         // a/x.bmp and b/x.bmp differ as paths but both lead to out/x.gif. in.bmp collides with
         // nothing, and out must still be empty afterwards: the whole batch is refused before the
         // first conversion, not just the clashing pair.
         for (const char* d : {"a", "b", "out"}) fs::create_directory(f.at(d));
         fs::copy_file(f.in, f.at("a/x.bmp"));
         fs::copy_file(f.in, f.at("b/x.bmp"));
     },
     [](const Folder&) { return kCli + " -o out in.bmp a/x.bmp b/x.bmp"; }, 2,
     "qtxogif: a/x.bmp and b/x.bmp would both be written to out/x.gif\n",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(fs::is_empty(f.at("out"))) << "nothing converted"; }},
    // A link in the output folder makes two names one file: named, whether
    // the file is there yet or not.
    {"BatchNamesThatCollideThroughADanglingLink",
     [](const Folder& f) {
         fs::create_directory(f.at("out"));
         fs::copy_file(f.in, f.at("x.bmp"));
         fs::copy_file(f.in, f.at("y.bmp"));
         // The link text is relative to out, so x.bmp's output out/x.gif leads to out/y.gif, the
         // output of y.bmp. As that file does not exist yet, the two cannot be matched by
         // comparing existing files; the link has to be followed by name.
         fs::create_symlink("y.gif", f.at("out/x.gif"));
     },
     [](const Folder&) { return kCli + " -qo out x.bmp y.bmp"; }, 2,
     "qtxogif: x.bmp and y.bmp would both be written to one file, as out/x.gif and out/y.gif\n",
     [](const Folder& f, const Outcome&) {
         // exists follows links, but here it is asked about the target's own name: false means
         // that neither input was converted.
         EXPECT_FALSE(fs::exists(f.at("out/y.gif")));
         EXPECT_TRUE(fs::is_symlink(f.at("out/x.gif")));
     }},
    {"BatchNamesThatCollideThroughALinkToAFile",
     [](const Folder& f) {
         fs::create_directory(f.at("out"));
         fs::copy_file(f.in, f.at("x.bmp"));
         fs::copy_file(f.in, f.at("y.bmp"));
         // The same clash with the target present: both output names now reach one existing file,
         // and its old bytes must survive the refusal.
         WriteFileBytes(f.at("out/y.gif"), kOld);
         fs::create_symlink("y.gif", f.at("out/x.gif"));
     },
     [](const Folder&) { return kCli + " -qo out x.bmp y.bmp"; }, 2,
     "qtxogif: x.bmp and y.bmp would both be written to one file, as out/x.gif and out/y.gif\n",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("out/y.gif")), kOld); }},
    {"BatchOutputThatIsAnotherInput",
     [](const Folder& f) {
         fs::create_directory(f.at("out"));
         fs::copy_file(f.in, f.at("x.bmp"));
         fs::copy_file(f.in, f.at("y.bmp"));
         // From out, ../y.bmp is the second input, so writing the first GIF through this link
         // would destroy a bitmap still waiting to be read. Neither output is its own input, so a
         // check of each pair alone would not notice it.
         fs::create_symlink("../y.bmp", f.at("out/x.gif"));
     },
     [](const Folder&) { return kCli + " -qo out x.bmp y.bmp"; }, 2,
     "qtxogif: x.bmp would be written to out/x.gif, the input y.bmp\n",
     [](const Folder& f, const Outcome&) { EXPECT_EQ(ReadFileBytes(f.at("y.bmp")), f.bmp); }},
    {"BatchNamesThatCollideByExtension",
     [](const Folder& f) {
         fs::create_directory(f.at("out"));
         // Dropping the extension maps in.bmp and in.BMP to the same in.gif. The command line also
         // repeats in.bmp, so three inputs meet in one group and the message must list all of
         // them, in the order given.
         fs::copy_file(f.in, f.at("in.BMP"));
     },
     [](const Folder&) { return kCli + " -qo out in.bmp in.BMP in.bmp"; }, 2,
     "qtxogif: in.bmp, in.BMP and in.bmp would all be written to out/in.gif\n",
     [](const Folder& f, const Outcome&) { EXPECT_TRUE(fs::is_empty(f.at("out"))); }},
};

// The row's name, not its bytes, in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state; what a row needs lives in the Folder local to the test body.
class FileSystem : public testing::TestWithParam<Case> {};

// Prepares the folder, works out the expected GIF, lets the row add its files, runs its line once
// and then makes the checks common to all rows before the row's own.
TEST_P(FileSystem, Target) {
    const Case& c = GetParam();
    Folder f;
    f.dir = ScratchPath(std::string("fs-") + c.name);
    // Leftovers of an earlier run would upset names() and the checks for empty folders, and would
    // make creating a link or folder that is already there fail.
    fs::remove_all(f.dir);
    fs::create_directories(f.dir);
    f.in = f.at("in.bmp");
    f.bmp = ReadFileBytes(WriteBmp(std::string("fs-") + c.name + ".bmp", 300, 200, 8));
    WriteFileBytes(f.in, f.bmp);
    // The library allocates the result, so it is copied into the vector and handed back to
    // QtxFreeMemory, not to free or delete.
    void* gif = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemory(f.bmp.data(), f.bmp.size(), &gif, &length, nullptr, nullptr), QTX_OK);
    f.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    // A precondition of the table: with a small GIF the rows for pipes, sockets and FIFOs would
    // pass without testing output that takes several writes.
    ASSERT_GT(f.gif.size(), 32767u) << "more than one page of output";
    // Has to come after in.bmp is written, because many rows copy it or link to it.
    if (c.setUp) c.setUp(f);

    // The braces keep the row's line together behind the cd. Without them a line such as "cat
    // fifo.gif > got.gif & ..." would send the cd into the background with cat, and the rest would
    // run in the wrong folder; in a line with semicolons, the later commands would run even after
    // a failed cd.
    const Outcome r = Shell("cd " + Quote(f.dir) + " && { " + c.line(f) + "; }");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.said) EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    // Checked for each row, including those whose output is the input under another name; where
    // such a row has no check of its own, this is what proves that the bitmap survived.
    EXPECT_EQ(ReadFileBytes(f.in), f.bmp) << "the input is never touched";
    // Goes through subfolders too, since a temporary file may lie beside a target in one of them,
    // and runs after failures as well as successes.
    for (const auto& e : fs::recursive_directory_iterator(f.dir))
        EXPECT_EQ(e.path().filename().string().find(".qtxogif-"), std::string::npos) << e.path();
    // Last, because a check may alter the folder, as the one that restores a mode does.
    if (c.check) c.check(f, r);
}

// Uses the row's name in place of an index, so a single row can be picked with a filter such as
// Command/FileSystem.Target/DevNull.
INSTANTIATE_TEST_SUITE_P(Command, FileSystem, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
