// Removal of per-run private directories: at the end of a run, through
// descriptors only, the lock that keeps a run's directory alive, and the
// sweep of directories that killed runs left behind.
#include "removal.h"
#include "cache_age.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using qev_test::TempDir;
using qev_test::TestEnv;

namespace fs = std::filesystem;

namespace {

// A private directory as a run leaves it: runtime files, dot files, an
// extraction tree, and links that point outside it.
void fill_tree(const std::string &dir, const std::string &outside)
{
    // Creating the deepest directory first also makes dir itself and each level between, so the
    // files and links below have somewhere to go. The .hidden level checks that entries with a
    // leading dot are found at depth too, not just at the top.
    fs::create_directories(dir + "/inc/lib/auto/.hidden");
    qev_test::write_file(dir + "/vostrel", "front-end", 0755);
    qev_test::write_file(dir + "/libperl.so.5.36", "library");
    qev_test::write_file(dir + "/.dotfile", "x");
    qev_test::write_file(dir + "/inc/lib/auto/.hidden/deep", "x");
    fs::create_directory(dir + "/inc.lock");
    // The three links are the delicate part: one to a directory outside, one to a file in it, and
    // one to a name that does not exist. A removal that followed the first would empty the outside
    // directory; one that needed a link's target to exist would stumble over the last.
    fs::create_directory_symlink(outside, dir + "/inc/link-to-dir");
    fs::create_symlink(outside + "/keep", dir + "/link-to-file");
    fs::create_symlink(dir + "/nonexistent", dir + "/dangling");
}

// One call of finish_private_dir: what QEV_CLEAN holds, what the directory above is called, how
// the path is spelled, and whether the private directory should be gone afterwards.
struct FinishCase {
    const char *label;
    // Without a value QEV_CLEAN is not set at all, which is a case of its own beside "0"; both
    // must keep the directory.
    std::optional<std::string> clean;
    const char *parent;
    const char *suffix; // appended to the private directory's path
    bool removed;
};

class FinishPrivateDir : public testing::TestWithParam<FinishCase> {};

// Builds <tmp>/<parent>/temp-4711 with links to a sibling "outside", then finishes it. For
// trailing_separator the path passed ends in "temp-4711/", and the parent must still be recognised
// as qev-anna rather than as temp-4711.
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

    // Must exist before env_assign: the variable then goes into the private array, and the
    // clean-request cache starts at -1, so an answer remembered from an earlier case cannot decide
    // this one.
    TestEnv env;
    if (c.clean)
        env_assign("QEV_CLEAN", c.clean->c_str());
    finish_private_dir((dir + c.suffix).c_str());

    EXPECT_EQ(qev_test::exists(dir), !c.removed);
    EXPECT_TRUE(fs::is_directory(parent)) << "the user directory stays";
    EXPECT_EQ(qev_test::read_file(outside + "/keep"), "keep") << "link targets survive";
}

// Each refused case differs from the first in one point only, so a wrong result names the
// condition that failed. QEV-anna shows that the prefix is compared with regard to case.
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
    // QEV_CLEAN is 1 here, so a missing clean request cannot be the reason that nothing happens;
    // only the paths can.
    TestEnv env{"QEV_CLEAN=1"};
    finish_private_dir(nullptr);
    finish_private_dir("");
    // A parent too long for the path buffer: nothing is removed (and no
    // file system call is made for it).
    qev_sys.opendir = [](const char *) -> DIR * {
        // The stub fails the test when it is reached, which proves the refusal comes before the
        // directory is read and not from a failed opening.
        ADD_FAILURE() << "opendir called";
        return nullptr;
    };
    // The parent is "/qev-" plus QEV_PATH_LIMIT letters, five characters over the limit. Its name
    // still starts with qev-, so the prefix check alone would let it through and the length has to
    // stop it.
    std::string deep = "/qev-" + std::string(QEV_PATH_LIMIT, 'x') + "/temp-1";
    finish_private_dir(deep.c_str());
}

// Unlike finish_private_dir, remove_tree asks neither for QEV_CLEAN nor for a qev- parent: no
// environment is set up here, and the tree lies directly in the temporary directory.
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

// A link in the place of the tree is handled in two ways at once: the link itself goes, yet the
// result is -1, so callers can tell it from a removed tree. Both the path form and the descriptor
// form are checked.
TEST(RemoveTree, LinkGivenAsTheTreeIsUnlinkedNotFollowed)
{
    TempDir tmp;
    fs::create_directory(tmp / "target");
    qev_test::write_file(tmp / "target/keep", "keep");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    EXPECT_EQ(remove_tree((tmp / "link").c_str()), -1) << "no tree was removed";
    EXPECT_EQ(qev_test::read_file(tmp / "target/keep"), "keep");
    EXPECT_FALSE(qev_test::exists(tmp / "link"));

    int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    fs::create_directory_symlink(tmp / "target", tmp / "link2");
    // The second form takes a single name below an open directory. ENOTDIR tells the caller that
    // the name was there but was no directory.
    EXPECT_EQ(remove_tree_at(dirfd, "link2"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(qev_test::exists(tmp / "link2"));
    EXPECT_EQ(qev_test::read_file(tmp / "target/keep"), "keep");
    // Names that are not exactly one component are refused with EINVAL before anything is removed.
    // "target/keep" would otherwise reach below the given directory, and ".." above it.
    for (const char *bad : {"", ".", "..", "target/keep"}) {
        EXPECT_EQ(remove_tree_at(dirfd, bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(qev_test::read_file(tmp / "target/keep"), "keep");
    ::close(dirfd);
}

// "tree" has no separator, so its parent is the current directory; "/" has no last component that
// could be removed from a parent.
TEST(RemoveTree, RelativeAndRootLevelNames)
{
    TempDir tmp;
    fs::create_directories(tmp / "tree/sub");
    qev_test::write_file(tmp / "tree/sub/f", "x");
    fs::path saved = fs::current_path();
    fs::current_path(tmp.path());
    int rc = remove_tree("tree");
    // The current directory belongs to the whole process, so it is put back before the checks and
    // before TempDir deletes the directory it pointed to.
    fs::current_path(saved);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(qev_test::exists(tmp / "tree"));
    EXPECT_EQ(remove_tree("/"), -1);
    EXPECT_TRUE(fs::is_directory("/tmp"));
}

// The name that refuses to go and the count of refusals are globals because the platform table
// holds plain function pointers, which cannot carry state of their own.
std::string stubborn;
int unlink_calls = 0;
int stubborn_unlinkat(int dirfd, const char *name, int flags)
{
    // Flags of 0 mean the unlinking of a file. Removing a directory passes AT_REMOVEDIR and goes
    // through to the system, so only the file itself is stubborn.
    if (name == stubborn && flags == 0) {
        unlink_calls++;
        qev_set_errno(EBUSY);
        return -1;
    }
    return ::unlinkat(dirfd, name, flags);
}

// One file answers EBUSY every time. The removal must give up on it after a fixed number of tries,
// keep the directories above it, and still remove all the rest.
TEST(RemoveTree, FileThatResistsElevenAttemptsStays)
{
    TempDir tmp;
    std::string dir = tmp / "tree";
    fs::create_directories(dir + "/sub");
    qev_test::write_file(dir + "/sub/busy", "x");
    qev_test::write_file(dir + "/sub/free", "x");
    qev_test::write_file(dir + "/other", "x");
    TestEnv env;
    // Both globals are set anew for this test; a count left from an earlier use would spoil the
    // comparison with 11.
    stubborn = "busy";
    unlink_calls = 0;
    qev_sys.unlinkat = stubborn_unlinkat;

    EXPECT_EQ(remove_tree(dir.c_str()), -1);
    // The count covers the whole call, so the file gets eleven attempts in total and not eleven
    // for each pass over the tree.
    EXPECT_EQ(unlink_calls, 11);
    EXPECT_TRUE(qev_test::exists(dir + "/sub/busy"));
    EXPECT_FALSE(qev_test::exists(dir + "/sub/free"));
    EXPECT_FALSE(qev_test::exists(dir + "/other"));
}

// Two ways for a subdirectory to be unreadable: its opening fails, or the opened descriptor cannot
// be turned into a directory stream. In both, the contents stay and the result is -1.
TEST(RemoveTree, UnsearchableDirectoryStays)
{
    TempDir tmp;
    std::string dir = tmp / "tree";
    fs::create_directories(dir + "/sub");
    qev_test::write_file(dir + "/sub/file", "x");
    qev_test::write_file(dir + "/top", "x");
    TestEnv env;
    qev_sys.openat = [](int dirfd, const char *name, int flags, mode_t mode) -> int {
        // Only "sub" is refused, so the sibling file "top" shows that one failure does not end the
        // removal of the rest.
        if (std::strcmp(name, "sub") == 0) {
            qev_set_errno(EACCES);
            return -1;
        }
        return ::openat(dirfd, name, flags, mode);
    };
    EXPECT_EQ(remove_tree(dir.c_str()), -1);
    EXPECT_TRUE(qev_test::exists(dir + "/sub/file"));
    EXPECT_FALSE(qev_test::exists(dir + "/top"));

    // Opening works again from here on, so the second failure can come from fdopendir alone.
    qev_sys.openat = [](int dirfd, const char *name, int flags, mode_t mode) { return ::openat(dirfd, name, flags, mode); };
    qev_sys.fdopendir = [](int) -> DIR * {
        qev_set_errno(EMFILE);
        return nullptr;
    };
    EXPECT_EQ(remove_tree(dir.c_str()), -1);
    EXPECT_TRUE(qev_test::exists(dir + "/sub/file"));

    // Null and empty paths give -1, like any other tree that could not be removed.
    EXPECT_EQ(remove_tree(nullptr), -1);
    EXPECT_EQ(remove_tree(""), -1);
}

// --- a directory exchanged while it is being removed ---------------------------------------

// The first opening of the directory named `target` (anywhere in the tree)
// first moves it away, out of the tree, and puts in its place a link to a
// directory outside or another directory: what an attacker who can rename
// above the tree does between the removal's look and its opening.
enum class Swap { LinkOutside, OtherDirectory };
// Shared between the test and exchanging_openat, which is called through the table and can take no
// further argument. The test fills it anew for each case, with done false.
struct Exchange {
    std::string target;
    std::string moved;
    std::string outside;
    Swap swap;
    bool done;
} exchange;

int exchanging_openat(int dirfd, const char *name, int flags, mode_t mode)
{
    // Setting done first limits the exchange to one opening. A later opening of the same name, for
    // instance on another attempt, meets the exchanged entry and does not move it again.
    if (!exchange.done && name == exchange.target) {
        exchange.done = true;
        if (::renameat(dirfd, name, AT_FDCWD, exchange.moved.c_str()) != 0)
            ADD_FAILURE() << "cannot move " << name;
        if (exchange.swap == Swap::LinkOutside) {
            ::symlinkat(exchange.outside.c_str(), dirfd, name);
        } else {
            ::mkdirat(dirfd, name, 0700);
            // The file marks the substituted directory: if it is missing at the end, the removal
            // emptied a directory other than the one it had examined.
            int fd = ::openat(dirfd, (std::string(name) + "/planted").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ::close(fd);
        }
    }
    // The real opening comes after the exchange, so the caller receives whatever now bears the
    // name, just as if another process had been quicker.
    return ::openat(dirfd, name, flags, mode);
}

// target is a bare name and matches at whatever depth it is opened: "temp-100" is the tree itself,
// "inc", "lib" and "auto" lie one, two and three levels inside.
struct ExchangeCase {
    const char *label;
    const char *target;
    Swap swap;
    bool through_sweep; // the dead run's directory, swept; else remove_tree
    // A swept case has no return value to compare, but 0 together with LinkOutside still demands
    // that the user directory ends up empty.
    int result;         // of remove_tree
};

class ExchangedDirectory : public testing::TestWithParam<ExchangeCase> {};

int fake_dead(pid_t, int)
{
    qev_set_errno(ESRCH);
    return -1;
}

// The outside directory and the tree are siblings in one temporary directory. After the removal
// the outside files must still hold their own names as content, which shows both deletion and
// overwriting.
TEST_P(ExchangedDirectory, NothingOutsideTheTreeIsTouched)
{
    const ExchangeCase &c = GetParam();
    TempDir tmp;
    const std::string outside = tmp / "outside";
    fs::create_directories(outside + "/deep");
    for (const char *f : {"a", "b", "deep/c"})
        qev_test::write_file(outside + "/" + f, f);
    const std::string userdir = tmp / "qev-tester";
    const std::string tree = userdir + "/temp-100";
    fs::create_directories(tree + "/inc/lib/auto");
    qev_test::write_file(tree + "/inc/lib/M.pm", "1;");
    qev_test::write_file(tree + "/inc/lib/auto/M.so", "elf");
    qev_test::write_file(tree + "/libperl.so", "elf");
    // The lock file is there and nobody holds it, so the sweep may take this run although its
    // directory was made a moment ago and would be too young to be judged by age.
    qev_test::write_file(tree + "/" + qev_cache_mark_name, "");

    TestEnv env;
    exchange = {c.target, tmp / "moved", outside, c.swap, false};
    qev_sys.openat = exchanging_openat;
    qev_sys.kill = fake_dead;
    if (c.through_sweep)
        sweep_dead_runs(userdir.c_str(), nullptr);
    else
        EXPECT_EQ(remove_tree(tree.c_str()), c.result);
    EXPECT_TRUE(exchange.done) << "the exchange happened";

    for (const char *f : {"a", "b", "deep/c"})
        EXPECT_EQ(qev_test::read_file(outside + "/" + f), f) << f;
    EXPECT_TRUE(qev_test::exists(tmp / "moved")) << "what was moved away is not followed either";
    std::set<std::string> left;
    // The recursive iterator does not descend into links by default, so the list holds only what
    // really lies below the user directory.
    for (const auto &entry : fs::recursive_directory_iterator(userdir))
        left.insert(fs::relative(entry.path(), userdir).string());
    for (const std::string &path : left)
        EXPECT_FALSE(fs::is_symlink(userdir + "/" + path)) << "the link is unlinked: " << path;
    if (c.swap == Swap::OtherDirectory) {
        bool planted = false;
        // Only the last component is compared, so the file is found whatever the directories above
        // it are called by then.
        for (const std::string &path : left)
            planted = planted || fs::path(path).filename() == "planted";
        EXPECT_TRUE(planted) << "a directory that is not the one examined is left alone";
    } else if (c.result == 0) {
        EXPECT_TRUE(left.empty()) << "the rest of the tree goes";
    }
}

// A link put inside the tree is simply unlinked, so the rest can go and the result is 0. A
// substituted directory stays with its content, so its parents are not empty and the result is -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangedDirectory,
    testing::Values(ExchangeCase{"top_for_a_link", "temp-100", Swap::LinkOutside, false, -1},
                    ExchangeCase{"inside_for_a_link", "lib", Swap::LinkOutside, false, 0},
                    ExchangeCase{"deep_inside_for_a_link", "auto", Swap::LinkOutside, false, 0},
                    ExchangeCase{"inside_for_another_directory", "lib", Swap::OtherDirectory, false, -1},
                    ExchangeCase{"swept_run_inside_for_a_link", "lib", Swap::LinkOutside, true, 0},
                    ExchangeCase{"swept_run_for_another_directory", "inc", Swap::OtherDirectory, true, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// --- the lock that keeps a run's directory alive --------------------------------------------

int open_dir(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The count includes the descriptor with which the directory itself is being read. That one is
// present in each count, so two counts still compare correctly.
size_t open_descriptors() { return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

// hold_run hands out two descriptors, the lock file's as its result and the directory's through
// the pointer. Both belong to the caller, who closes them here.
TEST(HoldRun, LocksTheDirectoryForTheRun)
{
    TempDir tmp;
    fs::create_directory(tmp / "temp-4711");
    int userdir = open_dir(tmp.path());
    ASSERT_GE(userdir, 0);

    TestEnv env;
    // An interrupted wait is taken up again.
    static int interrupted;
    // The counter is static because a lambda that becomes a function pointer cannot capture; it
    // starts at 0, so the first call is the interrupted one.
    interrupted = 0;
    qev_sys.flock = [](int fd, int op) -> int {
        if (interrupted++ == 0) {
            qev_set_errno(EINTR);
            return -1;
        }
        return ::flock(fd, op);
    };
    int dir = -2;
    int lock = hold_run(userdir, "temp-4711", &dir);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_GE(dir, 0);
    // One interrupted call and one that succeeded: the wait was repeated once, and no further lock
    // was taken.
    EXPECT_EQ(interrupted, 2);
    EXPECT_TRUE(closes_on_exec(lock));
    EXPECT_TRUE(closes_on_exec(dir));

    // Inode numbers tie each descriptor to the name on disk, so swapped descriptors or a lock on
    // some other file would show.
    struct stat held {}, named {};
    ::fstat(dir, &held);
    ::lstat((tmp / "temp-4711").c_str(), &named);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the directory's descriptor";
    ::fstat(lock, &held);
    ::lstat((tmp / "temp-4711/" + qev_cache_mark_name).c_str(), &named);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the lock file's descriptor";
    EXPECT_EQ(named.st_mode & 0777, 0600u);

    // A lock of flock belongs to the open file, not to the process. This second opening therefore
    // competes with the first even though both are in the same process.
    int other = ::open((tmp / "temp-4711/" + qev_cache_mark_name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held exclusively";
    ::close(lock);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "until it is closed";
    ::close(other);
    ::close(dir);
    ::close(userdir);
}

// What happens while hold_run waits for its lock.
struct Meanwhile {
    const char *label;
    void (*act)(const std::string &userdir);
};

// A lock on a file that no longer bears the expected name protects nothing. After the wait
// hold_run must compare what it holds with what the names lead to now, and answer a difference
// with EAGAIN.
TEST(HoldRun, MovedAwayBeforeTheLockIsTakenMeansTheNextName)
{
    static const Meanwhile cases[] = {
        {"directory renamed away by a sweep",
         [](const std::string &u) { ::rename((u + "/temp-4711").c_str(), (u + "/gone-1-temp-4711").c_str()); }},
        {"directory renamed away and another made in its place",
         [](const std::string &u) {
             ::rename((u + "/temp-4711").c_str(), (u + "/gone-1-temp-4711").c_str());
             ::mkdir((u + "/temp-4711").c_str(), 0700);
         }},
        {"lock file exchanged",
         [](const std::string &u) {
             // The new file has the same name and mode as the locked one, so a check that the name
             // exists would be content; only the file's identity tells them apart.
             std::string mark = u + "/temp-4711/" + qev_cache_mark_name;
             ::unlink(mark.c_str());
             ::close(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         }},
    };
    for (const Meanwhile &m : cases) {
        TempDir tmp;
        fs::create_directory(tmp / "temp-4711");
        int userdir = open_dir(tmp.path());
        TestEnv env;
        static const Meanwhile *current;
        static std::string where;
        current = &m;
        where = tmp.path();
        qev_sys.flock = [](int fd, int op) -> int {
            // The change happens after hold_run has opened the lock file and before the lock is
            // granted, so the lock itself still succeeds.
            current->act(where);
            return ::flock(fd, op);
        };
        size_t before = open_descriptors();
        // Neither a descriptor nor the -1 expected on failure, so the check below proves that
        // hold_run wrote to it.
        int dir = -2;
        errno = 0;
        EXPECT_EQ(hold_run(userdir, "temp-4711", &dir), -1) << m.label;
        EXPECT_EQ(errno, EAGAIN) << m.label;
        EXPECT_EQ(dir, -1) << m.label;
        EXPECT_EQ(open_descriptors(), before) << m.label << ": nothing left open";
        ::close(userdir);
    }
}

// Each name fails at a different point. The error must reach the caller unchanged, with dir at -1
// and nothing opened on the way left behind.
TEST(HoldRun, FailuresGiveTheirError)
{
    TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "temp-link");
    qev_test::write_file(tmp / "temp-file", "x");
    fs::create_directory(tmp / "temp-locked");
    int userdir = open_dir(tmp.path());

    struct Failure {
        const char *name;
        // Any of these is accepted: a link opened as a directory without being followed may be
        // reported as ELOOP or as ENOTDIR.
        std::vector<int> errors;
        bool refuse_lock_file;
    };
    const Failure failures[] = {
        {"temp-missing", {ENOENT}, false},
        {"temp-link", {ELOOP, ENOTDIR}, false},
        {"temp-file", {ENOTDIR}, false},
        {"temp-locked", {EACCES}, true},
    };
    for (const Failure &f : failures) {
        TestEnv env;
        if (f.refuse_lock_file)
            qev_sys.openat = [](int dirfd, const char *name, int flags, mode_t mode) -> int {
                // The directory opens normally and only its lock file is refused, so this case
                // checks that the directory's descriptor is closed again.
                if (std::strcmp(name, qev_cache_mark_name) == 0) {
                    qev_set_errno(EACCES);
                    return -1;
                }
                return ::openat(dirfd, name, flags, mode);
            };
        size_t before = open_descriptors();
        int dir = -2;
        EXPECT_EQ(hold_run(userdir, f.name, &dir), -1) << f.name;
        // Kept at once, because the checks and the count of descriptors that follow may change
        // errno.
        int error = errno;
        EXPECT_NE(std::find(f.errors.begin(), f.errors.end(), error), f.errors.end())
            << f.name << ": " << std::strerror(error);
        EXPECT_EQ(dir, -1) << f.name;
        EXPECT_EQ(open_descriptors(), before) << f.name << ": nothing left open";
    }
    EXPECT_EQ(qev_test::read_file(tmp / "temp-file"), "x");
    EXPECT_FALSE(qev_test::exists(tmp / "real/" + qev_cache_mark_name)) << "no lock file through the link";
    ::close(userdir);
}

// --- what killed runs left behind -----------------------------------------------------------

// The tests' clock, fixed, so that directory times say exactly how old a
// run's directory is.
const time_t sweep_now = ::time(nullptr);
time_t fixed_time(time_t *t)
{
    // Serves both ways of calling time, through the pointer and through the result, as the real
    // one does.
    if (t)
        *t = sweep_now;
    return sweep_now;
}

void age_by(const std::string &path, time_t seconds)
{
    // A negative age lies in the future: -30 gives a time 30 seconds after sweep_now.
    const time_t when = sweep_now - seconds;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::pair<pid_t, int>> kill_calls;
int fake_kill(pid_t pid, int sig)
{
    // Each question is recorded, so that the test can also check which processes were not asked
    // about.
    kill_calls.emplace_back(pid, sig);
    // 300: another account's; 200: alive; the rest: gone (a run in another
    // pid namespace looks like that too).
    if (pid == 200)
        return 0;
    // EPERM means that the process exists but may not be signalled, so its run counts as alive;
    // ESRCH means that there is no such process.
    qev_set_errno(pid == 300 ? EPERM : ESRCH);
    return -1;
}

// A process that holds the run "name" in `userdir` until told to end.
struct RunHolder {
    pid_t pid = -1;
    int release = -1;

    RunHolder(const std::string &userdir, const char *name)
    {
        // The child reports over "ready" whether it holds the run, then waits on "go" until the
        // parent closes its end.
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int fd = ::open(userdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int dir;
            // The lock's descriptor is not kept in a variable, yet it stays open, and with it the
            // lock, until the child exits.
            char ok = hold_run(fd, name, &dir) >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            // Nothing is ever written to this pipe. The read returns at end of file once the
            // parent closes its end, which also happens if the parent dies.
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char ok = 'n';
        // Waiting for the answer ensures that the lock is held before the constructor returns. A
        // child that dies early gives a read of 0 bytes and is reported too.
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y')
            ADD_FAILURE() << "the run could not be held";
        ::close(ready[0]);
        release = go[1];
    }
    // Waits for the child, so the lock is released when this returns. Both members go back to -1,
    // which makes the destructor's call after an explicit one do nothing.
    void end()
    {
        if (release >= 0)
            ::close(release);
        release = -1;
        int status;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~RunHolder() { end(); }
};

enum class Run { NoLockFile, LockFileFree, Held };

struct RunDir {
    std::string name;
    Run run;
    time_t age;
    bool stays;
};

// One sweep over many directories side by side, so that a wrong decision on one name cannot hide
// behind another. The names and ages are chosen to match what fake_kill answers for each process
// id.
TEST(SweepDeadRuns, TheLockDecidesElseAgeAndProcess)
{
    TempDir tmp;
    const std::string userdir = tmp / "qev-tester";
    const std::string outside = tmp / "outside";
    fs::create_directory(outside);
    qev_test::write_file(outside + "/keep", "x");
    // The limit lies between two entries: at 61 seconds temp-100-2 goes, at exactly 60 temp-101
    // stays. Names such as temp-100x would lead to the dead process 100 if only their beginning
    // were read, and 99999999999 does not fit a 32-bit process id.
    const std::vector<RunDir> dirs = {
        // Without a lock file: gone only when the process is gone and the
        // directory more than a minute old.
        {"temp-100", Run::NoLockFile, 120, false},
        {"temp-100-2", Run::NoLockFile, 61, false},
        {"temp-101", Run::NoLockFile, 60, true},
        {"temp-102", Run::NoLockFile, 5, true},
        {"temp-103", Run::NoLockFile, -30, true}, // ahead of the clock
        {"temp-200", Run::NoLockFile, 120, true},
        {"temp-300", Run::NoLockFile, 120, true},
        {"temp-400", Run::NoLockFile, 120, true}, // our own
        // With one: the lock alone decides, whatever the process id says.
        {"temp-200-1", Run::LockFileFree, 0, false},
        {"temp-500", Run::Held, 120, true},
        // Not the name of a run.
        {"temp-0", Run::NoLockFile, 120, true},
        {"temp-", Run::NoLockFile, 120, true},
        {"temp-100x", Run::NoLockFile, 120, true},
        {"temp-100-", Run::NoLockFile, 120, true},
        {"temp--100", Run::NoLockFile, 120, true},
        {"cache-100", Run::NoLockFile, 120, true},
        {"temp-99999999999", Run::NoLockFile, 120, true},
    };
    fs::create_directory(userdir);
    for (const RunDir &d : dirs) {
        const std::string path = userdir + "/" + d.name;
        fs::create_directories(path + "/inc/lib");
        qev_test::write_file(path + "/inc/lib/M.pm", "1;");
        qev_test::write_file(path + "/libperl.so", "elf");
        if (d.run != Run::NoLockFile)
            qev_test::write_file(path + "/" + qev_cache_mark_name, "", 0600);
    }
    fs::create_directory_symlink(outside, userdir + "/temp-600");
    // Started before TestEnv replaces the table's functions, so the forked child locks with the
    // real ones.
    RunHolder holder(userdir, "temp-500");
    // Ages are set last, since creating an entry in a directory renews its modification time.
    for (const RunDir &d : dirs)
        age_by(userdir + "/" + d.name, d.age);

    TestEnv env;
    kill_calls.clear();
    qev_sys.kill = fake_kill;
    qev_sys.time = fixed_time;
    // Process 400 counts as gone and its directory is 120 seconds old, so only the second
    // argument, the caller's own directory, keeps temp-400.
    sweep_dead_runs(userdir.c_str(), (userdir + "/temp-400").c_str());

    std::set<std::string> expected = {"temp-600"}, found;
    for (const RunDir &d : dirs)
        if (d.stays)
            expected.insert(d.name);
    for (const auto &entry : fs::directory_iterator(userdir))
        found.insert(entry.path().filename().string());
    EXPECT_EQ(found, expected) << "nothing else removed, nothing left behind";
    EXPECT_EQ(qev_test::read_file(outside + "/keep"), "x") << "nothing removed through a link";
    // Signal 0 only asks whether a process exists; another number would reach a real process
    // outside this test.
    for (const auto &[pid, sig] : kill_calls) {
        EXPECT_EQ(sig, 0) << pid;
        EXPECT_NE(pid, 500) << "a locked run is not asked about";
    }
    for (const RunDir &d : dirs) {
        // A sweep that created a lock file just to try the lock would change how the next sweep
        // judges the directory, so none may appear in those that stay.
        if (d.run == Run::NoLockFile && d.stays) {
            EXPECT_FALSE(qev_test::exists(userdir + "/" + d.name + "/" + qev_cache_mark_name)) << d.name;
        }
    }

    // Once its run has ended, the held one goes too.
    holder.end();
    sweep_dead_runs(userdir.c_str(), (userdir + "/temp-400").c_str());
    EXPECT_FALSE(qev_test::exists(userdir + "/temp-500"));
    EXPECT_TRUE(qev_test::exists(userdir + "/temp-400"));
}

// temp-100 has a free lock file and would be swept; each entry breaks one step on the way. The run
// must keep its name and content, and the sweep must stay silent.
TEST(SweepDeadRuns, FailuresLeaveTheRunAsItWas)
{
    struct Failure {
        const char *label;
        void (*install)();
    };
    static const Failure failures[] = {
        {"rename refused",
         [] { qev_sys.renameat = [](int, const char *, int, const char *) -> int { errno = EBUSY; return -1; }; }},
        {"no lock", [] { qev_sys.flock = [](int, int) -> int { errno = ENOLCK; return -1; }; }},
        {"user directory unreadable", [] { qev_sys.fdopendir = [](int) -> DIR * { errno = EACCES; return nullptr; }; }},
        {"not our own", [] { qev_sys.geteuid = []() -> uid_t { return 4242; }; }},
    };
    for (const Failure &f : failures) {
        TempDir tmp;
        const std::string userdir = tmp / "qev-tester";
        fs::create_directories(userdir + "/temp-100/inc");
        qev_test::write_file(userdir + "/temp-100/" + qev_cache_mark_name, "", 0600);
        size_t before = open_descriptors();

        TestEnv env;
        qev_sys.kill = fake_kill;
        // Installed after TestEnv, which puts the table back at the end of each round, so failures
        // do not add up.
        f.install();
        qev_test::StderrCapture err;
        sweep_dead_runs(userdir.c_str(), nullptr);
        // text() also puts descriptor 2 back and closes the capture file, so it has to come before
        // the descriptors are counted again.
        EXPECT_EQ(err.text(), "") << f.label;
        std::set<std::string> found;
        for (const auto &entry : fs::directory_iterator(userdir))
            found.insert(entry.path().filename().string());
        // Comparing the whole set also reveals a directory that was renamed for removal and not
        // renamed back.
        EXPECT_EQ(found, std::set<std::string>{"temp-100"}) << f.label;
        EXPECT_TRUE(qev_test::exists(userdir + "/temp-100/inc")) << f.label;
        EXPECT_EQ(open_descriptors(), before) << f.label << ": nothing left open";
    }
}

TEST(SweepDeadRuns, NothingWithoutAUserDirectory)
{
    TempDir tmp;
    fs::create_directories(tmp / "real/temp-100");
    fs::create_directory_symlink(tmp / "real", tmp / "qev-link");
    TestEnv env;
    kill_calls.clear();
    qev_sys.kill = fake_kill;
    qev_sys.time = fixed_time;
    // Old enough and of a dead process, so this run would be swept if the link to its user
    // directory were followed.
    age_by(tmp / "real/temp-100", 120);
    sweep_dead_runs(nullptr, nullptr);
    sweep_dead_runs("/nonexistent/qev-x", nullptr);
    sweep_dead_runs((tmp / "qev-link").c_str(), nullptr);
    // No process was asked about, so all three calls ended before any run was judged.
    EXPECT_TRUE(kill_calls.empty());
    EXPECT_TRUE(qev_test::exists(tmp / "real/temp-100")) << "a user directory that is a link is not followed";
}

} // namespace
