// Program location and the path-name helpers.
#include "paths.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

using qev_test::TempDir;
using qev_test::TestEnv;

namespace {

// These tests pin down how locate_program picks the program's path and how path_tail and path_head
// split a name. locate_program asks the readlink hook first, so cases about the search list
// install this failing stub to reach the later steps. The search cases run on real files in a
// temporary directory, and the path chosen must also turn up in QEV_PROGNAME. The path_head tests
// include its result buffer, which successive calls share.
ssize_t failing_readlink(const char *, char *, size_t)
{
    qev_set_errno(ENOENT);
    return -1;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

TEST(LocateProgram, TakesTheRunningProgramsFileFirst)
{
    TestEnv env;
    // A writable array, because locate_program takes char pointers that are not const.
    char name[] = "whatever";
    char list[] = "/usr/bin:/bin";
    char *found = locate_program(name, list);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(found, self);
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), self);
}

// With the module query failing: a name with a separator is taken as it is,
// otherwise the search list decides. "$T" stands for a temporary directory
// holding a/prog, a/ (QEV_TEMP), b/prog (a directory), c/prog.
struct SearchCase {
    const char *label;
    const char *progname;
    const char *list; // nullptr: no search list
    const char *expected;
};

class LocateSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(LocateSearch, FindsTheExpectedFile)
{
    const SearchCase &c = GetParam();
    TempDir tmp;
    // create_directory makes one level at a time, so "b" has to come before "b/prog".
    for (const char *d : {"a", "b", "b/prog", "c"})
        std::filesystem::create_directory(tmp / d);
    qev_test::write_file(tmp / "a/prog", "#!/bin/sh\n", 0755);
    qev_test::write_file(tmp / "c/prog", "#!/bin/sh\n", 0755);

    TestEnv env{"QEV_TEMP=" + (tmp / "a")};
    qev_sys.readlink = failing_readlink;
    std::string progname = c.progname;
    std::string list = c.list ? replace_all(c.list, "$T", tmp.path()) : "";
    // A null list and an empty one are different inputs; only the case without a search list
    // passes null.
    char *found = locate_program(progname.data(), c.list ? list.data() : nullptr);

    std::string expected = replace_all(c.expected, "$T", tmp.path());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), expected);
    // When the outcome is the given name, the result points into the caller's own buffer, so that
    // buffer must live as long as the result is used.
    if (expected == c.progname) {
        EXPECT_EQ(found, progname.data()) << "the name passed in is yielded itself";
    }
}

// In the second case $T/a equals QEV_TEMP and is passed over although it holds a runnable prog,
// $T/b// offers only a directory, and $T/c// loses its slashes to give $T/c/prog. In the third,
// the slash in $T/a/ makes it differ from QEV_TEMP, so a/prog is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateSearch,
    testing::Values(
        SearchCase{"relative_name_with_separator", "tools/prog", "$T/c", "tools/prog"},
        SearchCase{"skips_private_dir_and_strips_slashes", "prog", "$T/a:$T/b//:$T/c//", "$T/c/prog"},
        SearchCase{"private_dir_skipped_only_when_equal", "prog", "$T/a/:$T/c", "$T/a/prog"},
        SearchCase{"empty_entries_are_not_visited", "prog", ":::$T/c:", "$T/c/prog"},
        SearchCase{"nothing_found", "prog", "$T/a:$T/b:/nonexistent", "prog"},
        SearchCase{"no_search_list", "prog", nullptr, "prog"},
        SearchCase{"empty_name", "", "$T/c", ""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(LocateProgram, NonExecutableCandidateIsSkipped)
{
    TempDir tmp;
    std::filesystem::create_directory(tmp / "a");
    std::filesystem::create_directory(tmp / "c");
    qev_test::write_file(tmp / "a/prog", "x", 0755);
    qev_test::write_file(tmp / "c/prog", "x", 0755);
    TestEnv env;
    qev_sys.readlink = failing_readlink;
    // Static, so that the lambda can read it without a capture. The separate assignment sets the
    // new directory's path on a repeated run, when an initializer would not run again.
    static std::string refused;
    refused = tmp / "a/prog";
    // Both files have mode 0755; only this hook makes a/prog fail the X_OK check, and other
    // queries go to the real access.
    qev_sys.access = [](const char *path, int mode) {
        return path == refused && mode == X_OK ? -1 : ::access(path, mode);
    };
    char progname[] = "prog";
    std::string list = tmp / "a" + ":" + (tmp / "c");
    EXPECT_EQ(std::string(locate_program(progname, list.data())), tmp / "c/prog");
}

TEST(LocateProgram, MissingArgvZeroIsAnEmptyName)
{
    TestEnv env;
    qev_sys.readlink = failing_readlink;
    char *found = locate_program(nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "");
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), "");
}

struct PathCase {
    const char *path;
    const char *tail;
    const char *head; // nullptr: none
};

class PathNames : public testing::TestWithParam<PathCase> {};

TEST_P(PathNames, TailAndHead)
{
    const PathCase &c = GetParam();
    EXPECT_STREQ(path_tail(c.path), c.tail);
    const char *head = path_head(c.path);
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head, c.head);
}

// Trailing slashes empty the tail but are dropped before the head is cut: "/tmp/qev-u/temp-12//"
// gives "" and "/tmp/qev-u". A backslash does not separate.
INSTANTIATE_TEST_SUITE_P(Cases, PathNames,
                         testing::Values(PathCase{"/a/b", "b", "/a"},
                                         PathCase{"/x/vostrel", "vostrel", "/x"},
                                         PathCase{"a//b", "b", "a"},
                                         PathCase{"/tmp/qev-u/temp-12/", "", "/tmp/qev-u"},
                                         PathCase{"/tmp/qev-u/temp-12//", "", "/tmp/qev-u"},
                                         PathCase{"vostrel", "vostrel", "."},
                                         PathCase{"vostrel/", "", "."},
                                         PathCase{"/a", "a", "."},
                                         PathCase{"//a", "a", "/"},
                                         PathCase{"/", "", "."},
                                         PathCase{"C:\\x\\vostrel", "C:\\x\\vostrel", "."},
                                         PathCase{"", "", "."}));

TEST(PathNames, AbsentPath)
{
    EXPECT_STREQ(path_head(nullptr), ".");
    EXPECT_STREQ(path_tail(nullptr), "");
}

TEST(PathNames, HeadBufferIsRewrittenByEachCall)
{
    const char *first = path_head("/one/x");
    // Copied before the second call, which overwrites the text that first points to.
    std::string kept = first;
    const char *second = path_head("/two/y");
    EXPECT_EQ(kept, "/one");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "/two");
}

} // namespace
