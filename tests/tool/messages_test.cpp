// What the command says: why a bitmap was refused (the code stays, the line
// gains the reader's reason), -v's line per file, hints once per run and
// checked against ImageMagick, and a signal that comes once a GIF is in
// place.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"
#include "qtxogif.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A bitmap with the given fields and no palette unless it has at most 8
// bits; `data` its pixel data as stored.
Bytes Bitmap(int32_t width, int32_t height, uint16_t bits, uint32_t compression, Bytes data,
             uint32_t headerSize = 40) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = bits;
    s.compression = compression;
    s.pixelData = std::move(data);
    s.writePalette = bits <= 8;
    if (headerSize != 40) s.headerSize = headerSize;
    return BuildBmp(s);
}

struct RefusalCase {
    const char* name;
    Bytes bytes;
    int code;
    const char* reason; // the end of the line, before " (code N)"
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }

const RefusalCase kRefusals[] = {
    {"Png", Text("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), 350, "it is a PNG image, not a BMP"},
    {"Jpeg", Text("\xff\xd8\xff\xe0\0\x10JFIF\0"), 350, "it is a JPEG image, not a BMP"},
    {"Gif", Text("GIF89a\1\0\1\0\0\0\0"), 350, "it is a GIF image, not a BMP"},
    {"Tiff", Text(std::string("II*\0\x08\0\0\0", 8)), 350, "it is a TIFF image, not a BMP"},
    {"Empty", {}, 8, "it is empty"},
    {"NotABmp", Text("hello, world, this is text"), 350, "it is not a BMP (it does not begin with \"BM\")"},
    {"UnknownHeaderSize", Bitmap(4, 4, 8, 0, Bytes(16), 200), 350,
     "its information header has a size of 200 bytes, which is not known"},
    {"BitDepth3", Bitmap(4, 4, 3, 0, Bytes(16)), 350, "it has 3 bits per pixel (1, 2, 4, 8, 16, 24 and 32 are read)"},
    {"BitDepth64", Bitmap(4, 4, 64, 0, Bytes(128)), 351,
     "it has 64 bits per pixel (1, 2, 4, 8, 16, 24 and 32 are read)"},
    {"JpegCompression", Bitmap(4, 4, 8, 4, Bytes(16)), 350, "its compression 4 (JPEG) is not read"},
    {"RowTooWide", Bitmap(70000, 1, 8, 0, Bytes(70000)), 300, "its rows of 70000 pixels are too wide for the converter"},
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// The code is the library's; the line names the cause.
TEST_P(Refusals, NameTheCause) {
    const RefusalCase& c = GetParam();
    const std::string in = ScratchPath(std::string("refused-") + c.name + ".bmp");
    WriteFileBytes(in, c.bytes);
    const Outcome r = Shell(kCli + " " + Quote(in) + " " + Quote(ScratchPath("refused.gif")));
    EXPECT_EQ(r.status, 1);
    const std::string line = "qtxogif: " + in + ": " + QtxResultMessage(static_cast<int16_t>(c.code)) + ": " +
                             c.reason + " (code " + std::to_string(c.code) + ")\n";
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), line);
    EXPECT_FALSE(fs::exists(ScratchPath("refused.gif")));
}

INSTANTIATE_TEST_SUITE_P(Command, Refusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// An RLE8 bitmap whose data is an end of bitmap alone: its 300 x 200 pixels
// are far more than two bytes can fill.
Bytes Bomb() { return Bitmap(300, 200, 8, 1, {0, 1}); }

// --max-pixels sets the limit (here below the file), 0 lifts it; the hint
// that says so is printed once however many files it is for.
TEST(Command, MaxPixelsAndItsHintOncePerBatch) {
    const std::string dir = ScratchPath("bombs");
    fs::remove_all(dir);
    fs::create_directories(dir + "/out");
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) WriteFileBytes(dir + "/" + name, Bomb());
    const std::string cd = "cd " + Quote(dir) + " && ";
    const Outcome limited = Shell(cd + kCli + " --max-pixels 1000 -o out a.bmp b.bmp c.bmp");
    EXPECT_EQ(limited.status, 1);
    const std::string reason = ": it declares 300x200 pixels, far more than its compressed data can fill (code 300)\n";
    const std::string hint =
        "qtxogif: to convert such a bitmap all the same, add --max-pixels 0 (no limit) or a larger limit\n";
    std::string expected;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        expected += std::string("qtxogif: ") + name + ": " + QtxResultMessage(300) + reason;
    EXPECT_EQ(limited.err, expected + hint) << "one line per failure, then the hint once";
    EXPECT_TRUE(fs::is_empty(dir + "/out"));

    for (const char* lifted : {"--max-pixels 0", "--max-pixels=60000", ""}) {
        const Outcome r = Shell(cd + kCli + " " + lifted + " a.bmp out/a.gif");
        EXPECT_EQ(r.status, 0) << lifted << ": " << r.err;
        DecodedGif d = DecodeGif(ReadFileBytes(dir + "/out/a.gif"));
        EXPECT_TRUE(d.ok && d.width == 300 && d.height == 200) << lifted;
    }
    for (const char* bad : {"--max-pixels -1", "--max-pixels x", "--max-pixels=", "--max-pixels 99999999999999999999"})
        EXPECT_EQ(Shell(cd + kCli + " " + bad + " a.bmp out/a.gif").status, 2) << bad;
}

// -v: one line per converted file, in the order of the inputs, as
//   photo.bmp: 4000x2650, 8 bits, V5 header, RLE8 -> photo.gif, 2.1 MB, 0.19 s
TEST(Command, VerboseSaysWhatWasReadAndWritten) {
    const std::string dir = ScratchPath("verbose");
    fs::remove_all(dir);
    fs::create_directories(dir + "/out");
    fs::copy_file(WriteBmp("verbose-8.bmp", 300, 200, 8), dir + "/eight.bmp");
    BmpSpec core;
    core.header = BmpSpec::Header::Core;
    core.width = 33;
    core.height = 7;
    core.bitCount = 4;
    core.pixels = PatternPixels(33, 7, 4, 3);
    WriteFileBytes(dir + "/core.bmp", BuildBmp(core));
    WriteFileBytes(dir + "/rle.bmp", Bomb());
    WriteFileBytes(dir + "/junk.bmp", Text("junk"));
    const Outcome r =
        Shell("cd " + Quote(dir) + " && " + kCli + " -v -j 3 eight.bmp core.bmp junk.bmp rle.bmp out/");
    EXPECT_EQ(r.status, 1);
    const std::string size = "[0-9.]+ (bytes|kB|MB)", time = "[0-9]+\\.[0-9]{2} s";
    const std::regex lines("eight\\.bmp: 300x200, 8 bits, info header -> out/eight\\.gif, " + size + ", " + time + "\n" +
                           "core\\.bmp: 33x7, 4 bits, OS/2 1\\.x header -> out/core\\.gif, " + size + ", " + time +
                           "\nqtxogif: junk\\.bmp: [^\n]+\n" +
                           "rle\\.bmp: 300x200, 8 bits, info header, RLE8 -> out/rle\\.gif, " + size + ", " + time +
                           "\n");
    EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;
    const std::string bytes = std::to_string(fs::file_size(dir + "/out/core.gif")) + " bytes";
    EXPECT_NE(r.err.find(bytes), std::string::npos) << "the GIF's own size: " << r.err;
}

// True colour says whether its palette is exact or quantised, once the
// converter takes it.
TEST(Command, VerboseTellsTheTrueColourPalette) {
    const std::string dir = ScratchPath("verbose-true");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string cd = "cd " + Quote(dir) + " && ";
    ASSERT_EQ(Shell(cd + "convert -size 40x30 xc:red xc:blue -append BMP3:few.bmp").status, 0);
    // More than 256 colours (a 64x64 swirled gradient has only 228).
    ASSERT_EQ(Shell(cd + "convert -seed 7 -size 64x64 plasma:fractal -type TrueColor BMP3:many.bmp").status, 0);
    const Outcome few = Shell(cd + kCli + " -v few.bmp few.gif");
    const Outcome many = Shell(cd + kCli + " -v --dither=none many.bmp many.gif");
    if (few.status == 1 && few.err.find("(code 351)") != std::string::npos)
        GTEST_SKIP() << "true colour is not converted yet";
    EXPECT_NE(few.err.find(", 24 bits, info header, exact palette of 2 colours -> few.gif"), std::string::npos)
        << few.err;
    EXPECT_NE(many.err.find(", 24 bits, info header, quantised to 256 colours, nearest colour -> many.gif"),
              std::string::npos)
        << many.err;
}

// Every hint works on the file it is printed for: a true-colour bitmap that
// is refused for want of a palette converts once ImageMagick has done what
// the hint says (with -alpha off a 32-bit one with alpha too).
TEST(Command, HintsWorkWithImageMagick) {
    const std::string dir = ScratchPath("hints");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string cd = "cd " + Quote(dir) + " && ";
    ASSERT_EQ(Shell(cd + "convert -size 64x64 gradient:red-blue -swirl 90 -type TrueColor BMP3:t24.bmp").status, 0);
    ASSERT_EQ(Shell(cd + "convert -size 64x64 gradient:red-blue -swirl 90 -alpha set -channel A -evaluate set 50% "
                         "BMP:t32.bmp").status,
              0);
    for (const char* name : {"t24", "t32"}) {
        const Outcome r = Shell(cd + kCli + " " + name + ".bmp " + name + ".gif");
        if (r.status == 0) continue; // true colour converted: no hint needed
        EXPECT_NE(r.err.find("(code 351)"), std::string::npos) << r.err;
        const size_t at = r.err.find("convert IN.bmp");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string command = r.err.substr(at, r.err.find('\n', at) - at);
        command.replace(command.find("IN.bmp"), 6, std::string(name) + ".bmp");
        command.replace(command.find("OUT.bmp"), 7, std::string(name) + "-256.bmp");
        ASSERT_EQ(Shell(cd + command).status, 0) << command;
        const Outcome converted = Shell(cd + kCli + " " + name + "-256.bmp " + name + ".gif");
        EXPECT_EQ(converted.status, 0) << command << ": " << converted.err;
    }
}

// A signal after the GIF is in place (the command is held writing its -v
// line to a full pipe) leaves the GIF whole, as the manual says.
TEST(Command, SignalOnceTheGifIsInPlace) {
    const std::string dir = ScratchPath("signal-after");
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(WriteBmp("signal-after.bmp", 300, 200, 8), dir + "/in.bmp");
    const std::string reference = ScratchPath("signal-after-ref.gif");
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), reference.c_str(), nullptr, nullptr), QTX_OK);
    int held = -1;
    const pid_t child = StartHeldAtStandardError(dir, {"-v", "in.bmp", "out.gif"}, &held);
    ASSERT_GT(child, 0);
    bool inPlace = false;
    for (int i = 0; i < 2000 && !(inPlace = fs::exists(dir + "/out.gif")); ++i) usleep(5000);
    EXPECT_TRUE(inPlace);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(held);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(ReadFileBytes(dir + "/out.gif"), ReadFileBytes(reference));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().rfind(".qtxogif-", 0), std::string::npos);
}

// The examples of the manual page and of --help, run as they are written
// in a folder that has the files they name.
std::vector<std::string> ManualExamples() {
    const std::string page = Slurp(QTX_SOURCE_DIR "/docs/qtxogif.1");
    std::vector<std::string> examples;
    const size_t section = page.find(".SH EXAMPLES");
    for (size_t at = page.find(".EX\n", section); at != std::string::npos && at < page.find(".SH SEE ALSO");
         at = page.find(".EX\n", at + 1)) {
        std::string line = page.substr(at + 4, page.find("\n.EE", at) - at - 4);
        for (size_t dash; (dash = line.find("\\-")) != std::string::npos;) line.erase(dash, 1);
        examples.push_back(line);
    }
    return examples;
}

std::vector<std::string> HelpExamples() {
    const std::string help = Shell(kCli + " --help").out;
    std::vector<std::string> examples;
    size_t at = help.find("Examples:\n");
    if (at == std::string::npos) return examples;
    for (at = help.find('\n', at) + 1; help.compare(at, 2, "  ") == 0; at = help.find('\n', at) + 1)
        examples.push_back(help.substr(at + 2, help.find('\n', at) - at - 2));
    return examples;
}

TEST(Command, EveryExampleRunsAsWritten) {
    const std::vector<std::string> manual = ManualExamples(), help = HelpExamples();
    ASSERT_GE(manual.size(), 5u);
    ASSERT_GE(help.size(), 5u);
    std::vector<std::string> all = manual;
    all.insert(all.end(), help.begin(), help.end());
    int n = 0;
    for (const std::string& example : all) {
        const std::string dir = ScratchPath("example-" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir + "/scans");
        fs::copy_file(WriteBmp("example-photo.bmp", 120, 80, 8), dir + "/photo.bmp");
        fs::copy_file(WriteBmp("example-scan.bmp", 90, 70, 4), dir + "/scan.bmp");
        fs::copy_file(WriteBmp("example-a.bmp", 50, 40, 1), dir + "/scans/a.bmp");
        fs::copy_file(WriteBmp("example-b.bmp", 60, 30, 8), dir + "/scans/b.bmp");
        const std::string cd = "cd " + Quote(dir) + " && ";
        ASSERT_EQ(Shell(cd + "convert -size 64x48 gradient:red-blue -swirl 90 -type TrueColor BMP3:photo24.bmp").status,
                  0);
        const Outcome r = Shell(cd + "PATH=" + Quote(QTX_BINARY_DIR "/bin") + ":\"$PATH\" && " + example);
        if (example.find("photo24.bmp") != std::string::npos && r.err.find("(code 351)") != std::string::npos)
            continue; // true colour is not converted yet
        EXPECT_EQ(r.status, 0) << example << "\n" << r.err;
        std::vector<std::string> gifs;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".gif") gifs.push_back(e.path().string());
        EXPECT_FALSE(gifs.empty()) << example;
        for (const std::string& gif : gifs) EXPECT_TRUE(DecodeGif(ReadFileBytes(gif)).ok) << example << ": " << gif;
    }
}

} // namespace
