// SIGINT, SIGTERM and SIGHUP in the middle of a conversion: the command
// removes its temporary file, leaves an existing target as it was, and exits
// with 128 + the signal's number. The conversion is held mid-way without
// timing: its standard error is a pipe filled to the brim, so the first
// progress redraw blocks with the temporary file open.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

struct SignalCase {
    int signal;
    bool targetExists;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << strsignal(c.signal) << (c.targetExists ? ", over a file" : ""); }

bool HasTemporary(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".qtxogif-", 0) == 0) return true;
    return false;
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, RemoveTheTemporaryAndExitWith128PlusTheSignal) {
    const SignalCase& c = GetParam();
    const std::string dir = ScratchPath("signal-" + std::to_string(c.signal));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(WriteBmp("signal-" + std::to_string(c.signal) + ".bmp", 2000, 1500, 8), dir + "/big.bmp");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    if (c.targetExists) WriteFileBytes(dir + "/out.gif", old);

    int held = -1;
    const pid_t child = StartHeldAtStandardError(dir, {"--progress", "big.bmp", "out.gif"}, &held);
    ASSERT_GT(child, 0);
    bool started = false;
    for (int i = 0; i < 2000 && !(started = HasTemporary(dir)); ++i) usleep(5000);
    EXPECT_TRUE(started) << "the conversion never began";
    kill(child, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(held);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself, without its clean-up";
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    EXPECT_FALSE(HasTemporary(dir));
    if (c.targetExists) EXPECT_EQ(ReadFileBytes(dir + "/out.gif"), old);
    else EXPECT_FALSE(fs::exists(dir + "/out.gif"));
}

INSTANTIATE_TEST_SUITE_P(Command, Signals,
                         testing::Values(SignalCase{SIGINT, true}, SignalCase{SIGTERM, false},
                                         SignalCase{SIGHUP, true}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                             return std::string(sigabbrev_np(i.param.signal)) +
                                    (i.param.targetExists ? "OverAFile" : "");
                         });

} // namespace
