// Removal of the private directory at the end of a run.
#include "removal.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

using qev_test::TempDir;
using qev_test::TestEnv;

namespace fs = std::filesystem;

namespace {

// A private directory as a run leaves it: runtime files, dot files, an
// extraction tree, and links that point outside it.
void fill_tree(const std::string &dir, const std::string &outside)
{
    fs::create_directories(dir + "/inc/lib/auto/.hidden");
    qev_test::write_file(dir + "/vostrel", "front-end", 0755);
    qev_test::write_file(dir + "/libperl.so.5.36", "library");
    qev_test::write_file(dir + "/.dotfile", "x");
    qev_test::write_file(dir + "/inc/lib/auto/.hidden/deep", "x");
    fs::create_directory(dir + "/inc.lock");
    fs::create_directory_symlink(outside, dir + "/inc/link-to-dir");
    fs::create_symlink(outside + "/keep", dir + "/link-to-file");
    fs::create_symlink(dir + "/nonexistent", dir + "/dangling");
}

struct FinishCase {
    const char *label;
    std::optional<std::string> clean;
    const char *parent;
    const char *suffix; // appended to the private directory's path
    bool removed;
};

class FinishPrivateDir : public testing::TestWithParam<FinishCase> {};

TEST_P(FinishPrivateDir, RemovesOnlyACleanDirectoryInAUserDirectory)
{
    const FinishCase &c = GetParam();
    TempDir tmp;
    std::string outside = tmp / "outside";
    fs::create_directory(outside);
    qev_test::write_file(outside + "/keep", "keep");
    std::string parent = tmp / c.parent;
    std::string dir = parent + "/temp-4711";
    fs::create_directory(parent);
    fill_tree(dir, outside);

    TestEnv env;
    if (c.clean)
        env_assign("QEV_CLEAN", c.clean->c_str());
    finish_private_dir((dir + c.suffix).c_str());

    EXPECT_EQ(qev_test::exists(dir), !c.removed);
    EXPECT_TRUE(fs::is_directory(parent)) << "the user directory stays";
    EXPECT_EQ(qev_test::read_file(outside + "/keep"), "keep") << "link targets survive";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishPrivateDir,
    testing::Values(FinishCase{"clean_in_user_dir", "1", "qev-anna", "", true},
                    FinishCase{"trailing_separator", "1", "qev-anna", "/", true},
                    FinishCase{"clean_absent", std::nullopt, "qev-anna", "", false},
                    FinishCase{"clean_zero", "0", "qev-anna", "", false},
                    FinishCase{"parent_not_a_user_dir", "1", "work", "", false},
                    FinishCase{"prefix_case_counts", "1", "QEV-anna", "", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(FinishPrivateDir, NothingForAnAbsentPathOrAnOverlongParent)
{
    TestEnv env{"QEV_CLEAN=1"};
    finish_private_dir(nullptr);
    finish_private_dir("");
    // A parent too long for the path buffer: nothing is removed (and no
    // file system call is made for it).
    qev_sys.opendir = [](const char *) -> DIR * {
        ADD_FAILURE() << "opendir called";
        return nullptr;
    };
    std::string deep = "/qev-" + std::string(QEV_PATH_LIMIT, 'x') + "/temp-1";
    finish_private_dir(deep.c_str());
}

TEST(RemoveTree, RemovesEverythingButFollowsNoLink)
{
    TempDir tmp;
    std::string outside = tmp / "outside";
    fs::create_directory(outside);
    qev_test::write_file(outside + "/keep", "keep");
    std::string dir = tmp / "tree";
    fill_tree(dir, outside);

    EXPECT_EQ(remove_tree(dir.c_str()), 0);
    EXPECT_FALSE(qev_test::exists(dir));
    EXPECT_EQ(qev_test::read_file(outside + "/keep"), "keep");
}

TEST(RemoveTree, LinkGivenAsTheTreeIsNotFollowed)
{
    TempDir tmp;
    fs::create_directory(tmp / "target");
    qev_test::write_file(tmp / "target/keep", "keep");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    EXPECT_EQ(remove_tree((tmp / "link").c_str()), -1);
    EXPECT_EQ(qev_test::read_file(tmp / "target/keep"), "keep");
    EXPECT_TRUE(qev_test::exists(tmp / "link"));
}

std::string stubborn;
int unlink_calls = 0;
int stubborn_unlink(const char *path)
{
    if (path == stubborn) {
        unlink_calls++;
        qev_set_errno(EBUSY);
        return -1;
    }
    return ::unlink(path);
}

TEST(RemoveTree, FileThatResistsElevenAttemptsStays)
{
    TempDir tmp;
    std::string dir = tmp / "tree";
    fs::create_directories(dir + "/sub");
    qev_test::write_file(dir + "/sub/busy", "x");
    qev_test::write_file(dir + "/sub/free", "x");
    qev_test::write_file(dir + "/other", "x");
    TestEnv env;
    stubborn = dir + "/sub/busy";
    unlink_calls = 0;
    qev_sys.unlink = stubborn_unlink;

    EXPECT_EQ(remove_tree(dir.c_str()), -1);
    EXPECT_EQ(unlink_calls, 11);
    EXPECT_TRUE(qev_test::exists(stubborn));
    EXPECT_FALSE(qev_test::exists(dir + "/sub/free"));
    EXPECT_FALSE(qev_test::exists(dir + "/other"));
}

TEST(RemoveTree, UnsearchableDirectoryStays)
{
    TempDir tmp;
    std::string dir = tmp / "tree";
    fs::create_directories(dir + "/sub");
    qev_test::write_file(dir + "/sub/file", "x");
    qev_test::write_file(dir + "/top", "x");
    TestEnv env;
    static std::string refused;
    refused = dir + "/sub";
    qev_sys.opendir = [](const char *path) -> DIR * {
        if (path == refused) {
            qev_set_errno(EACCES);
            return nullptr;
        }
        return ::opendir(path);
    };
    EXPECT_EQ(remove_tree(dir.c_str()), -1);
    EXPECT_TRUE(qev_test::exists(dir + "/sub/file"));
    EXPECT_FALSE(qev_test::exists(dir + "/top"));

    EXPECT_EQ(remove_tree(nullptr), -1);
    EXPECT_EQ(remove_tree(""), -1);
}

} // namespace
