// Files around a conversion, as the machine has them: the umask in force at
// the call, ACLs and extended attributes of a replaced file (setfacl and
// getfacl), its group where its owner cannot be kept (a second user in a
// child process), a working directory deeper than PATH_MAX, and standard
// descriptors that are closed.
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "hostile_support.h"

using namespace hostile;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct UmaskCase {
    const char* name;
    mode_t umask;
    mode_t expected;
};

class NewFileMode : public ::testing::TestWithParam<UmaskCase> {};

// The umask is read by the kernel at each creation: one set after an earlier
// conversion applies to the next.
TEST_P(NewFileMode, FollowsTheUmaskInForce) {
    const std::string dir = Folder(std::string("umask_") + GetParam().name);
    WriteFileBytes(dir + "/in.bmp", Bitmap());
    const mode_t old = umask(022);
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), (dir + "/first.gif").c_str(), nullptr, nullptr), QTX_OK);
    umask(GetParam().umask);
    const int16_t code = QtxConvertFile((dir + "/in.bmp").c_str(), (dir + "/new.gif").c_str(), nullptr, nullptr);
    umask(old);
    ASSERT_EQ(code, QTX_OK);
    EXPECT_EQ(ModeOf(dir + "/first.gif"), 0644u);
    EXPECT_EQ(ModeOf(dir + "/new.gif"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Umask, NewFileMode,
                         ::testing::Values(UmaskCase{"Private", 077, 0600}, UmaskCase{"Group", 027, 0640},
                                           UmaskCase{"Open", 0, 0666}, UmaskCase{"Usual", 022, 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

// setfacl on the machine's file system; an empty string where it has no ACLs.
std::string AclFolder(const std::string& name) {
    const std::string dir = Folder(name);
    const std::string probe = dir + "/probe";
    WriteFileBytes(probe, {1});
    const std::string out = Shell("setfacl -m u:nobody:r-- '" + probe + "'");
    unlink(probe.c_str());
    if (out.find("not supported") != std::string::npos) return "";
    if (!out.empty()) ADD_FAILURE() << "setfacl: " << out;
    return dir;
}

TEST(ReplacedFile, KeepsItsAclAndItsGroupBits) {
    const std::string dir = AclFolder("acl");
    if (dir.empty()) GTEST_SKIP() << "the file system here has no ACLs";
    const std::string target = dir + "/shared.gif";
    WriteFileBytes(dir + "/in.bmp", Bitmap());
    WriteFileBytes(target, {'o', 'l', 'd'});
    chmod(target.c_str(), 0640);
    // The case: the group may read, one other user may write, so
    // the mask is rw- while the group entry is r--.
    ASSERT_EQ(Shell("setfacl -m u:nobody:rw-,g::r-- '" + target + "'"), "");
    const std::string before = Shell("getfacl -cp '" + target + "'");
    ASSERT_NE(before.find("mask::rw-"), std::string::npos) << before;
    const mode_t modeBefore = ModeOf(target);

    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), target.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(target), ReferenceGif(Bitmap()));
    EXPECT_EQ(Shell("getfacl -cp '" + target + "'"), before);
    EXPECT_EQ(ModeOf(target), modeBefore);
    EXPECT_TRUE(Temporaries(dir).empty());
}

// A new file gets the folder's default ACL as any created file does; a
// replaced file without an ACL does not get the folder's.
TEST(ReplacedFile, WithoutAnAclGetsNoneFromTheFolder) {
    const std::string dir = AclFolder("acl_default");
    if (dir.empty()) GTEST_SKIP() << "the file system here has no ACLs";
    const std::string target = dir + "/plain.gif";
    WriteFileBytes(dir + "/in.bmp", Bitmap());
    WriteFileBytes(target, {'o', 'l', 'd'});
    chmod(target.c_str(), 0644);
    ASSERT_EQ(Shell("setfacl -d -m u:nobody:rwx '" + dir + "'"), "");
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), target.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(Shell("getfacl -cp '" + target + "'").find("user:nobody"), std::string::npos);
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), (dir + "/new.gif").c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_NE(Shell("getfacl -cp '" + dir + "/new.gif'").find("user:nobody:rwx"), std::string::npos);
}

TEST(ReplacedFile, KeepsItsUserAttributes) {
    const std::string dir = Folder("xattr");
    const std::string target = dir + "/tagged.gif";
    WriteFileBytes(dir + "/in.bmp", Bitmap());
    WriteFileBytes(target, {'o', 'l', 'd'});
    const char value[] = "from the editor";
    if (setxattr(target.c_str(), "user.origin", value, sizeof value, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), target.c_str(), nullptr, nullptr), QTX_OK);
    char got[64] = {};
    ASSERT_EQ(getxattr(target.c_str(), "user.origin", got, sizeof got), static_cast<ssize_t>(sizeof value));
    EXPECT_STREQ(got, value);
}

// A user who may write a group's file, but not give it away, replaces it:
// the owner becomes that user (nothing else is possible), the group stays.
TEST(ReplacedFile, KeepsItsGroupWhereTheOwnerCannotBeKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kOwner = 1111, kEditor = 1234;
    constexpr gid_t kShared = 5000, kEditorGroup = 1234;
    char pattern[] = "/tmp/qtxogif-group-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    chmod(dir.c_str(), 0777);
    const std::string target = dir + "/shared.gif", input = dir + "/in.bmp";
    WriteFileBytes(input, Bitmap());
    WriteFileBytes(target, {'o', 'l', 'd'});
    ASSERT_EQ(chown(target.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(chmod(target.c_str(), 0664), 0);

    const int code = InChild([&] {
        const gid_t groups[] = {kShared};
        if (setgroups(1, groups) != 0 || setgid(kEditorGroup) != 0 || setuid(kEditor) != 0) return 99;
        return static_cast<int>(QtxConvertFile(input.c_str(), target.c_str(), nullptr, nullptr));
    });
    EXPECT_EQ(code, QTX_OK);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kEditor);
    EXPECT_EQ(st.st_gid, kShared);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(ReadFileBytes(target), ReferenceGif(Bitmap()));
    EXPECT_TRUE(Temporaries(dir).empty());
    Shell("rm -rf '" + dir + "'");
}

// Root replaces a file of another user: owner and group both stay.
TEST(ReplacedFile, KeepsOwnerAndGroupForAPrivilegedProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const std::string dir = Folder("owner");
    const std::string target = dir + "/theirs.gif";
    WriteFileBytes(dir + "/in.bmp", Bitmap());
    WriteFileBytes(target, {'o', 'l', 'd'});
    ASSERT_EQ(chown(target.c_str(), 1111, 5000), 0);
    ASSERT_EQ(chmod(target.c_str(), 02664), 0);
    ASSERT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), target.c_str(), nullptr, nullptr), QTX_OK);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1111u);
    EXPECT_EQ(st.st_gid, 5000u);
    EXPECT_EQ(st.st_mode & 07777, 02664u);
}

// Deeper than PATH_MAX: only names relative to the working directory reach
// the files, for a new output and for one that is replaced, also through a
// symbolic link.
TEST(DeepWorkingDirectory, NewAndReplacedFilesWork) {
    const std::string top = Folder("deep");
    const std::vector<uint8_t> bmp = Bitmap(), gif = ReferenceGif(bmp);
    const int code = InChild([&] {
        if (chdir(top.c_str()) != 0) return 90;
        const std::string part(200, 'd');
        for (size_t depth = 0; depth * (part.size() + 1) < 2 * PATH_MAX; ++depth) {
            if (mkdir(part.c_str(), 0700) != 0 || chdir(part.c_str()) != 0) return 91;
        }
        WriteFileBytes("in.bmp", bmp);
        if (QtxConvertFile("in.bmp", "out.gif", nullptr, nullptr) != QTX_OK) return 1;
        if (ReadFileBytes("out.gif") != gif) return 2;
        WriteFileBytes("out.gif", {'o', 'l', 'd'});
        if (QtxConvertFile("in.bmp", "out.gif", nullptr, nullptr) != QTX_OK) return 3;
        if (ReadFileBytes("out.gif") != gif) return 4;
        if (symlink("out.gif", "link.gif") != 0) return 92;
        if (QtxConvertFile("in.bmp", "link.gif", nullptr, nullptr) != QTX_OK) return 5;
        struct stat st {};
        if (lstat("link.gif", &st) != 0 || !S_ISLNK(st.st_mode) || ReadFileBytes("out.gif") != gif) return 6;
        if (!Temporaries(".").empty()) return 7;
        return 0;
    });
    EXPECT_EQ(code, 0);
    Shell("rm -rf '" + top + "'");
}

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
};

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// With standard descriptors closed, the files the library opens get their
// numbers unless it moves them: both calls still work, and nothing of the
// conversion lands on a descriptor the process opens next.
TEST_P(ClosedDescriptors, ConversionsStillWork) {
    const std::string dir = Folder(std::string("closed_") + GetParam().name);
    const std::vector<uint8_t> bmp = Bitmap(), gif = ReferenceGif(bmp);
    WriteFileBytes(dir + "/in.bmp", bmp);
    const int code = InChild([&] {
        for (int fd : GetParam().closed) close(fd);
        if (QtxConvertFile((dir + "/in.bmp").c_str(), (dir + "/out.gif").c_str(), nullptr, nullptr) != QTX_OK)
            return 1;
        if (ReadFileBytes(dir + "/out.gif") != gif) return 2;
        void* out = nullptr;
        size_t length = 0;
        if (QtxConvertMemory(bmp.data(), bmp.size(), &out, &length, nullptr, nullptr) != QTX_OK) return 3;
        const bool same = std::vector<uint8_t>(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + length) == gif;
        QtxFreeMemory(out);
        if (!same) return 4;
        // The exports open their files by name too.
        if (QTXSAVEGIF((dir + "/in.bmp").c_str(), (dir + "/legacy.gif").c_str(), nullptr) != QTX_OK) return 5;
        if (ReadFileBytes(dir + "/legacy.gif") != gif) return 6;
        for (int fd : GetParam().closed)
            if (fcntl(fd, F_GETFD) != -1) return 7; // nothing was left on a closed number
        return 0;
    });
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Standard, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"Input", {0}}, ClosedCase{"Error", {2}},
                                           ClosedCase{"All", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
