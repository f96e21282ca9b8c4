// The program's own perl: how the launcher tells a start through its link,
// and the making of the link.
#include "own_perl.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

using qev_test::TempDir;
using qev_test::TestEnv;

namespace {

namespace fs = std::filesystem;

// The path that the exec_path entry reports; set by each case.
std::string exec_path_now;
const char *test_exec_path(void) { return exec_path_now.empty() ? nullptr : exec_path_now.c_str(); }

// The names a start may come under, in a directory that holds: "perl" and
// "tool", links to this test program; "perl" in "other/", a link to
// another file; "plain/perl", a regular file; "script", a file that a "#!"
// line would have started.
struct StartCase {
    const char *label;
    const char *executed;  // the path executed, below the directory; "" for none
    const char *argv0;     // argv[0], below the directory; nullptr for none
    int expected;
};

class StartedAsOwnPerl : public testing::TestWithParam<StartCase> {};

TEST_P(StartedAsOwnPerl, TellsTheStartThroughTheLink)
{
    const StartCase &c = GetParam();
    TestEnv env;
    TempDir tmp;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::create_directory(tmp / "other");
    fs::create_directory(tmp / "plain");
    qev_test::write_file(tmp / "file", "x");
    qev_test::write_file(tmp / "plain/perl", "x", 0755);
    qev_test::write_file(tmp / "script", "#!/x/perl\n", 0755);
    fs::create_symlink(self, tmp / "perl");
    fs::create_symlink(self, tmp / "tool");
    fs::create_symlink(tmp / "file", tmp / "other/perl");

    qev_sys.exec_path = test_exec_path;
    exec_path_now = c.executed[0] ? tmp / c.executed : "";
    std::string argv0 = c.argv0 ? tmp / c.argv0 : "";
    EXPECT_EQ(started_as_own_perl(c.argv0 ? argv0.c_str() : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, StartedAsOwnPerl,
    testing::Values(
        StartCase{"LinkNamedPerl", "perl", "perl", 1},
        StartCase{"LinkNamedPerlWhateverArgv0", "perl", "tool", 1},
        StartCase{"HashBangLineNamesTheLink", "script", "perl", 1},
        StartCase{"LinkNamedOtherwise", "tool", "tool", 0},
        StartCase{"LinkToAnotherFile", "other/perl", "other/perl", 0},
        StartCase{"RegularFileNamedPerl", "plain/perl", "plain/perl", 0},
        StartCase{"NoSuchName", "missing/perl", "missing/perl", 0},
        StartCase{"NothingKnown", "", nullptr, 0}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::string(info.param.label); });

std::string link_of(const std::string &path)
{
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// What is in the directory besides the given names: temporaries left over.
std::vector<std::string> others_in(const TempDir &dir, std::initializer_list<std::string> known)
{
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        std::string name = entry.path().filename();
        if (std::find(known.begin(), known.end(), name) == known.end())
            out.push_back(name);
    }
    return out;
}

TEST(MakeOwnPerl, MakesTheLinkAndKeepsOrRepointsIt)
{
    TestEnv env;
    TempDir tmp;
    const std::string program = tmp / "prog";
    qev_test::write_file(program, "x", 0755);

    char *made = make_own_perl(tmp.path().c_str(), program.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made, tmp / "perl");
    EXPECT_EQ(link_of(tmp / "perl"), program);
    EXPECT_TRUE(others_in(tmp, {"prog", "perl"}).empty());

    // A link that leads there already stays: nothing is made.
    qev_sys.symlink = [](const char *, const char *) -> int { qev_set_errno(EACCES); return -1; };
    EXPECT_NE(make_own_perl(tmp.path().c_str(), program.c_str()), nullptr);

    // One that leads elsewhere (an earlier copy of the build) is replaced.
    qev_sys.symlink = ::symlink;
    const std::string other = tmp / "moved";
    EXPECT_NE(make_own_perl(tmp.path().c_str(), other.c_str()), nullptr);
    EXPECT_EQ(link_of(tmp / "perl"), other);
    EXPECT_TRUE(others_in(tmp, {"prog", "perl"}).empty());
}

TEST(MakeOwnPerl, LeavesWhatIsNotALink)
{
    TestEnv env;
    TempDir tmp;
    // The front-end of a program that is itself named "perl".
    qev_test::write_file(tmp / "perl", "front-end", 0755);
    qev_set_errno(0);
    EXPECT_EQ(make_own_perl(tmp.path().c_str(), "/x/perl"), nullptr);
    EXPECT_EQ(qev_errno(), EEXIST);
    EXPECT_EQ(qev_test::read_file(tmp / "perl"), "front-end");
    EXPECT_TRUE(others_in(tmp, {"perl"}).empty());
}

// A relative private directory (a relative TMPDIR) or program would give a
// $^X that a change of directory breaks.
TEST(MakeOwnPerl, RelativePathsAreRefused)
{
    TestEnv env;
    TempDir tmp;
    EXPECT_EQ(make_own_perl(tmp.path().c_str(), "prog"), nullptr);
    EXPECT_EQ(qev_errno(), EINVAL);
    const std::string relative = fs::relative(tmp.path()).string();
    EXPECT_EQ(make_own_perl(relative.c_str(), "/x/prog"), nullptr);
    EXPECT_EQ(qev_errno(), EINVAL);
    EXPECT_FALSE(qev_test::exists(tmp / "perl"));
}

TEST(MakeOwnPerl, TemporaryNameInUseIsSkipped)
{
    TestEnv env;
    TempDir tmp;
    static int clashes;
    clashes = 3;
    qev_sys.symlink = [](const char *target, const char *path) -> int {
        if (clashes-- > 0) {
            qev_set_errno(EEXIST);
            return -1;
        }
        return ::symlink(target, path);
    };
    EXPECT_NE(make_own_perl(tmp.path().c_str(), "/x/prog"), nullptr);
    EXPECT_EQ(link_of(tmp / "perl"), "/x/prog");
}

// A failure leaves no temporary behind and no link, and says why in errno.
struct FailureCase {
    const char *label;
    bool symlink_fails;
    bool rename_fails;
};

class MakeOwnPerlFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MakeOwnPerlFailure, LeavesNothing)
{
    const FailureCase &c = GetParam();
    TestEnv env;
    TempDir tmp;
    if (c.symlink_fails)
        qev_sys.symlink = [](const char *, const char *) -> int { qev_set_errno(EACCES); return -1; };
    if (c.rename_fails)
        qev_sys.rename = [](const char *, const char *) -> int { qev_set_errno(ENOSPC); return -1; };
    EXPECT_EQ(make_own_perl(tmp.path().c_str(), "/x/prog"), nullptr);
    EXPECT_EQ(qev_errno(), c.symlink_fails ? EACCES : ENOSPC);
    EXPECT_TRUE(others_in(tmp, {}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MakeOwnPerlFailure,
    testing::Values(FailureCase{"LinkCannotBeMade", true, false},
                    FailureCase{"LinkCannotBeRenamed", false, true}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.label); });

} // namespace
