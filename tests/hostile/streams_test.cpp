// Pipes and FIFOs around a conversion: an output that is the input's own
// pipe or FIFO (refused, never a hang), endless or non-bitmap streams (read
// no further than a bitmap can reach), and a reader that goes away (EPIPE
// as the reason, from the encoder's threads too).
#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "filter/file_conversion.h"
#include "filter/filter.h"
#include "host_helpers.h"
#include "hostile_support.h"

using namespace hostile;

namespace {

// Writes `head` and then `fill` over and over into fd until the reader
// goes away (EPIPE) or `limit` bytes are written; counts the bytes taken.
struct EndlessWriter {
    EndlessWriter(int to, std::vector<uint8_t> first, uint8_t with, size_t most = size_t{64} << 20)
        : fd(to), head(std::move(first)), fill(with), limit(most) {}
    int fd;
    std::vector<uint8_t> head;
    uint8_t fill;
    size_t limit;
    std::atomic<size_t> written{0};
    std::thread thread;

    void Start() {
        signal(SIGPIPE, SIG_IGN);
        thread = std::thread([this] {
            std::vector<uint8_t> chunk(4096, fill);
            size_t at = 0;
            while (at < head.size()) {
                const ssize_t n = write(fd, head.data() + at, head.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            written = at;
            while (written < limit) {
                const ssize_t n = write(fd, chunk.data(), chunk.size());
                if (n <= 0) break;
                written += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
};

struct EndlessCase {
    const char* name;
    std::vector<uint8_t> head; // empty: the fill alone
    uint8_t fill;
    int16_t code;
};

class EndlessStream : public ::testing::TestWithParam<EndlessCase> {};

// A bitmap whose file header claims fewer bytes than its headers take (the
// size field is often wrong, and is not what the stream is read by).
std::vector<uint8_t> ClaimingSize(std::vector<uint8_t> bitmap, uint32_t size) {
    for (int i = 0; i < 4; ++i) bitmap[2 + i] = static_cast<uint8_t>(size >> (8 * i));
    return bitmap;
}

// `yes | qtxogif - out.gif` and a bitmap followed by endless bytes: what is
// read stays within a bitmap's reach (its first bytes, or the end its
// headers declare and an allowance), not the 1 GiB a stream may hold.
TEST_P(EndlessStream, IsReadOnlyAsFarAsABitmapReaches) {
    const EndlessCase& t = GetParam();
    const std::string dir = Folder(std::string("endless_") + t.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EndlessWriter writer(fds[1], t.head, t.fill);
    writer.Start();
    qtx::FileConversion c;
    c.inputDescriptor = fds[0];
    const std::string out = dir + "/out.gif";
    c.outputPath = out.c_str();
    const int16_t code = qtx::ConvertFiles(c);
    close(fds[0]);
    writer.Join();
    EXPECT_EQ(code, t.code);
    // The allowance, the first block's start and what the pipe holds.
    EXPECT_LT(writer.written.load(), t.head.size() + (size_t{3} << 20));
    if (code == QTX_OK) {
        EXPECT_EQ(ReadFileBytes(out), ReferenceGif(Bitmap(64, 48)));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, EndlessStream,
                         ::testing::Values(EndlessCase{"Yes", {'y', '\n'}, 'y', QTX_ERR_UNSUPPORTED},
                                           EndlessCase{"BmThenYes", {'B', 'M'}, 'y', QTX_ERR_UNSUPPORTED},
                                           EndlessCase{"Zeros", {}, 0, QTX_ERR_UNSUPPORTED},
                                           EndlessCase{"BitmapThenZeros", Bitmap(64, 48), 0, QTX_OK},
                                           EndlessCase{"BitmapThenLetters", Bitmap(64, 48), 'y', QTX_OK},
                                           EndlessCase{"SizeFieldInsideTheHead", ClaimingSize(Bitmap(64, 48), 20), 0,
                                                       QTX_OK},
                                           EndlessCase{"SizeFieldOfTheFileHeader", ClaimingSize(Bitmap(64, 48), 14),
                                                       'y', QTX_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

// The output names the pipe the input comes through: refused with 14 as
// the same file, before the input is read (no hang, whatever its size).
TEST(SameStream, AnOutputNamingTheInputPipeIsRefused) {
    for (const std::string name : {"/dev/stdin", "/proc/self/fd/0", "/dev/fd/0"}) {
        const int code = InChild([&] {
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[0], 0) < 0) return 90;
            close(fds[0]);
            // 36 MB that nobody reads but the conversion.
            EndlessWriter writer(fds[1], Bitmap(), 0, size_t{36} << 20);
            writer.Start();
            qtx::FileConversion c;
            c.inputDescriptor = 0;
            c.outputPath = name.c_str();
            const int16_t r = qtx::ConvertFiles(c);
            close(0);
            writer.Join();
            return r == QTX_ERR_OUTPUT_OPEN && c.sameFile ? 0 : 1;
        }, 20);
        EXPECT_EQ(code, 0) << name;
    }
}

TEST(SameStream, TheSameFifoInAndOutIsRefusedWithoutWaiting) {
    const std::string dir = Folder("fifo");
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir + "/other-name";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string& out : {fifo, link}) {
        const int code = InChild([&] {
            // No writer: opening the input would wait for one for ever.
            return static_cast<int>(QtxConvertFile(fifo.c_str(), out.c_str(), nullptr, nullptr));
        }, 20);
        EXPECT_EQ(code, QTX_ERR_OUTPUT_OPEN) << out;
    }
}

// A socket is the one file that may be both: a service started by inetd
// reads its request and writes its answer through the same socket.
TEST(SameStream, OneSocketInAndOutIsAllowed) {
    const std::vector<uint8_t> bmp = Bitmap(), gif = ReferenceGif(bmp);
    const int code = InChild([&] {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 90;
        std::vector<uint8_t> answer;
        std::thread peer([&] {
            if (write(ends[0], bmp.data(), bmp.size()) != static_cast<ssize_t>(bmp.size())) return;
            shutdown(ends[0], SHUT_WR);
            uint8_t buffer[4096];
            for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) answer.insert(answer.end(), buffer, buffer + n);
        });
        qtx::FileConversion c;
        c.inputDescriptor = ends[1];
        const std::string out = "/proc/self/fd/" + std::to_string(ends[1]);
        c.outputPath = out.c_str();
        const int16_t r = qtx::ConvertFiles(c);
        close(ends[1]);
        peer.join();
        return r == QTX_OK && answer == gif ? 0 : 1;
    }, 20);
    EXPECT_EQ(code, 0);
}

// The command, as the issue ran it.
TEST(SameStream, TheCommandSaysSo) {
    const std::string dir = Folder("command_same");
    WriteFileBytes(dir + "/small.bmp", Bitmap());
    const std::string out = Shell("cd '" + dir + "' && cat small.bmp | timeout 20 '" QTX_BINARY_DIR
                                  "/bin/qtxogif' - /dev/stdin; echo \"exit $?\"");
    EXPECT_NE(out.find("same file as the input"), std::string::npos) << out;
    EXPECT_EQ(out.find("exit 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("exit 124"), std::string::npos) << "it hung: " << out;
}

TEST(EndlessStream, TheCommandStopsAtOnceOnYes) {
    const std::string dir = Folder("command_yes");
    const std::string out = Shell("cd '" + dir + "' && yes | timeout 20 '" QTX_BINARY_DIR
                                  "/bin/qtxogif' - o.gif; echo \"exit $?\"");
    EXPECT_NE(out.find("code 350"), std::string::npos) << out;
    EXPECT_EQ(out.find("exit 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("exit 124"), std::string::npos) << "it read on: " << out;
}

class BrokenPipe : public ::testing::TestWithParam<bool> {};

// A reader that goes away: 13, with EPIPE as the reason, whichever thread
// wrote (the pipeline's coder, for a large image).
TEST_P(BrokenPipe, IsTheReason) {
    const bool pipelined = GetParam();
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = Folder(pipelined ? "epipe_pipeline" : "epipe_one");
    WriteFileBytes(dir + "/in.bmp", Bitmap(600, 400, 8, 9));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    qtx::FileConversion c;
    const std::string in = dir + "/in.bmp";
    c.inputPath = in.c_str();
    c.outputDescriptor = fds[1];
    c.options = OptionsFor(pipelined ? Threads::Pipeline : Threads::One);
    EXPECT_EQ(qtx::ConvertFiles(c), QTX_ERR_OUTPUT_WRITE);
    EXPECT_EQ(c.error, EPIPE);
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Threads, BrokenPipe, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Pipeline" : "OneThread"); });

} // namespace
