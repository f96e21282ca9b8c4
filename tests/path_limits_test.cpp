// The path-buffer limit of a build of the shared routines (QEV_PATH_LIMIT:
// 32,767 in the launcher's build, PATH_MAX in the front-end's). The same
// tests run against both builds.
#include "paths.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using qev_test::TestEnv;

namespace {

constexpr size_t limit = QEV_PATH_LIMIT;

TEST(PathLimits, HeadFillsTheBufferExactlyAndRefusesOneMore)
{
    // Directory part of limit - 1 characters: fits with its NUL.
    std::string fits = "/" + std::string(limit - 2, 'd');
    const char *head = path_head((fits + "/file").c_str());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::strlen(head), limit - 1);
    EXPECT_EQ(std::string(head), fits);

    // Trailing separators do not count.
    head = path_head((fits + "//file//").c_str());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head), fits);

    // One character more: nothing.
    EXPECT_EQ(path_head((fits + "d/file").c_str()), nullptr);
    EXPECT_EQ(path_head((fits + "dd/file").c_str()), nullptr);
}

// A fake file system for the search: only /good/prog exists and runs.
int fake_stat(const char *path, struct stat *st)
{
    if (std::strcmp(path, "/good/prog") != 0) {
        qev_set_errno(ENOENT);
        return -1;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0755;
    return 0;
}
int fake_access(const char *, int) { return 0; }
ssize_t failing_readlink(const char *, char *, size_t) { return -1; }

TEST(PathLimits, SearchCandidateMustFitWithItsNul)
{
    // entry + "/" + "prog" + NUL == limit: tried (and skipped), the search
    // goes on; one character more ends the search.
    std::string longest = "/" + std::string(limit - 1 - 1 - 4 - 1, 'e');
    for (const auto &[entry, expected] :
         {std::pair{longest, "/good/prog"}, std::pair{longest + "e", "prog"},
          std::pair{longest + "e///", "prog"}, std::pair{longest + "///", "/good/prog"}}) {
        TestEnv env;
        qev_sys.readlink = failing_readlink;
        qev_sys.stat = fake_stat;
        qev_sys.access = fake_access;
        char progname[] = "prog";
        std::string list = entry + ":/good";
        EXPECT_STREQ(locate_program(progname, list.data()), expected) << entry.size();
        EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), expected);
    }
}

// The module query fills the buffer: a cut name is no answer.
size_t answer_length = 0;
ssize_t long_readlink(const char *, char *buf, size_t len)
{
    size_t n = answer_length < len ? answer_length : len;
    std::memset(buf, 'x', n);
    buf[0] = '/';
    return static_cast<ssize_t>(n);
}

TEST(PathLimits, ModuleNameMustFitTheBuffer)
{
    TestEnv env;
    qev_sys.readlink = long_readlink;
    char progname[] = "prog";

    answer_length = limit - 1;
    char *found = locate_program(progname, nullptr);
    EXPECT_EQ(std::strlen(found), limit - 1);

    answer_length = limit;
    EXPECT_STREQ(locate_program(progname, nullptr), "prog");
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), "prog");
}

} // namespace
