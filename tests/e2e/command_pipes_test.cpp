// The command between pipes, on an image whose GIF spans many more pages than
// a stream keeps at once: standard input read once, and standard output,
// /dev/stdout and /proc/self/fd/N as pipes. Each gives the bytes of a file
// output, which giflib decodes to the bitmap's size.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#include "bmp_builder.h"
#include "gif_decode.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {

const std::string kCli = QTX_BINARY_DIR "/bin/qtxogif";

TEST(CommandPipes, ALargeGifStreamsThroughEveryKindOfPipe) {
    BmpSpec s;
    s.width = 1600;
    s.height = 1200;
    s.pixels = PatternPixels(s.width, s.height, 8, 3);
    for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<uint8_t>(s.pixels[i] * 97 + i * 13);
    const std::string bmp = ScratchPath("pipes-big.bmp"), file = ScratchPath("pipes-big.gif"),
                      got = ScratchPath("pipes-got.gif");
    WriteFileBytes(bmp, BuildBmp(s));
    ASSERT_EQ(QtxConvertFile(bmp.c_str(), file.c_str(), nullptr, nullptr), QTX_OK);
    const std::vector<uint8_t> reference = ReadFileBytes(file);
    ASSERT_GT(reference.size(), 32u * 32767) << "far more pages than a stream keeps";
    const DecodedGif decoded = DecodeGif(reference);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, s.width);
    EXPECT_EQ(decoded.height, s.height);

    const std::string in = "'" + bmp + "'", out = "'" + got + "'";
    for (const std::string& line : {
             "cat " + in + " | " + kCli + " - - | cat > " + out,
             "cat " + in + " | " + kCli + " /dev/stdin /dev/stdout | cat > " + out,
             kCli + " " + in + " /dev/stdout | cat > " + out,
             "{ " + kCli + " " + in + " /proc/self/fd/3 3>&1 1>/dev/null; } | cat > " + out,
         }) {
        std::remove(got.c_str());
        const std::string script = ScratchPath("pipes.sh");
        WriteFileBytes(script, std::vector<uint8_t>(line.begin(), line.end()));
        const int status = std::system(("bash -o pipefail " + script).c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
        EXPECT_TRUE(ReadFileBytes(got) == reference) << line;
    }
}

} // namespace
