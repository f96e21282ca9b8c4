// The age of the shared caches: holding and marking a cache at start, the
// removal of caches unused for long (once a day, never one in use), the
// setting of the age.
#include "cache_age.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using qev_test::TempDir;
using qev_test::TestEnv;

namespace fs = std::filesystem;

namespace {

// Tests how a start holds a shared cache and how sweep_old_caches removes those long unused. The
// directory tests build a user directory in a TempDir, give marks and directories chosen ages,
// replace calls in qev_sys where needed and check what is left on disk. Ages count back from
// test_now, which fixed_time also returns to the code under test where a test installs it, so ages
// in whole days come out exactly. Locks are tested through separate opens of the same mark.
constexpr long long day = 24 * 60 * 60;
const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string other40 = "fedcba9876543210fedcba9876543210fedcba98";

// The tests' clock: fixed at the start of the program, so that times given
// to files relative to it say exactly how old they are.
const time_t test_now = ::time(nullptr);
time_t fixed_time(time_t *t)
{
    if (t)
        *t = test_now;
    return test_now;
}

// Dates a path days_ago before the test clock; a negative number puts it ahead, so -3 means three
// days from now. A link is dated itself, not its target.
void set_mtime(const std::string &path, long long days_ago)
{
    const time_t when = test_now - static_cast<time_t>(days_ago * day);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t mtime_of(const std::string &path)
{
    // Starting from zeroes makes a missing path read as time 0, so absent before and absent after
    // compare equal.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtime;
}

// One entry of a user directory before a removal.
enum class Kind {
    Marked,     // a cache with its mark, the mark `days` old
    Unmarked,   // a cache of an earlier build: no mark, the directory `days` old
    InUse,      // as Marked, and a start holds it
    Link,       // a symbolic link to an old marked cache outside
    Leftover,   // what a removal left halfway ("gone-<pid>-..."); `days` is the pid
};

struct Entry {
    std::string name;
    Kind kind;
    // For InUse this is the age of the mark, for Link that of the mark and directory outside.
    // Leftover directories are dated now whatever it says; the pid that counts is in the name.
    long long days;
    bool stays;
};

struct SweepCase {
    const char *label;
    const char *setting;      // QEV_GLOBAL_CACHE_DAYS, or nullptr
    long long stamp_days;     // age of the stamp; -1: none; -2: ahead of the clock
    std::vector<Entry> entries;
    // False means the stamp keeps its time or, with stamp_days -1, that none is made.
    bool stamp_renewed;
};

std::string cache(const std::string &fingerprint) { return "cache-" + fingerprint; }

// A process id that is not in use.
pid_t ended_pid()
{
    // The child leaves at once and is reaped below; unreaped, it would still occupy its pid. _exit
    // skips the exit handlers and stdio buffers copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

const std::vector<SweepCase> &sweep_cases()
{
    // Static, so one fork serves all the cases and both leftover names carry the same pid.
    static const pid_t dead = ended_pid();
    // DefaultAge takes 31 and 29 days around the limit of 30, SettingShortens 6 and 4 around 5. In
    // OnlyCacheNamesOfOurOwn everything is 90 days old, so only the name or the link can save an
    // entry: 39 or 41 digits, capitals, no digits, another prefix.
    static const std::vector<SweepCase> cases = {
        {"DefaultAge", nullptr, -1,
         {{cache(hex40), Kind::Marked, 31, false},
          {cache(other40), Kind::Marked, 29, true}},
         true},
        {"InUseStays", nullptr, -1,
         {{cache(hex40), Kind::InUse, 400, true},
          {cache(other40), Kind::Marked, 400, false}},
         true},
        {"EarlierBuildsByDirectoryTime", nullptr, -1,
         {{cache(hex40), Kind::Unmarked, 40, false},
          {cache(other40), Kind::Unmarked, 2, true}},
         true},
        {"OnlyCacheNamesOfOurOwn", nullptr, 5,
         {{"cache-" + hex40.substr(0, 39), Kind::Marked, 90, true},
          {"cache-0123456789ABCDEF0123456789ABCDEF01234567", Kind::Marked, 90, true},
          {"cache-" + hex40 + "0", Kind::Marked, 90, true},
          {"cache-by-hand", Kind::Marked, 90, true},
          {"temp-" + hex40, Kind::Marked, 90, true},
          {cache(other40), Kind::Link, 90, true},
          {cache(hex40), Kind::Marked, 90, false}},
         true},
        {"LeftoversOfEndedRemovals", nullptr, 2,
         {{"gone-" + std::to_string(dead) + "-" + cache(hex40), Kind::Leftover, dead, false},
          {"gone-" + std::to_string(dead) + "-temp-" + std::to_string(dead), Kind::Leftover, dead, false},
          {"gone-" + std::to_string(::getpid()) + "-" + cache(other40), Kind::Leftover, ::getpid(), true},
          {"gone-x-" + cache(other40), Kind::Leftover, 0, true}},
         true},
        {"StampYoungerThanADay", nullptr, 0,
         {{cache(hex40), Kind::Marked, 400, true}},
         false},
        {"StampAheadOfTheClock", nullptr, -2,
         {{cache(hex40), Kind::Marked, 400, false}},
         true},
        {"SettingShortens", "5", -1,
         {{cache(hex40), Kind::Marked, 6, false},
          {cache(other40), Kind::Marked, 4, true}},
         true},
        {"SettingLengthens", "400", -1,
         {{cache(hex40), Kind::Marked, 401, false},
          {cache(other40), Kind::Marked, 399, true}},
         true},
        {"SettingZeroTurnsItOff", "0", -1,
         {{cache(hex40), Kind::Marked, 4000, true}},
         false},
        {"SettingNotAWholeNumberIsTheDefault", "7d", -1,
         {{cache(hex40), Kind::Marked, 31, false},
          {cache(other40), Kind::Marked, 8, true}},
         true},
        {"SettingNegativeIsTheDefault", "-3", -1,
         {{cache(hex40), Kind::Marked, 31, false},
          {cache(other40), Kind::Marked, 8, true}},
         true},
    };
    return cases;
}

// The instantiated suite is called Cases/Sweep, so the plain TEST(Sweep, ...) tests further down
// do not clash with this fixture.
class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, RemovesOnlyLongUnusedCachesOfOurs)
{
    const SweepCase &c = GetParam();
    TempDir tmp;
    const std::string userdir = tmp / "qev-tester";
    const std::string outside = tmp / "outside";
    fs::create_directories(userdir);
    // These descriptors stay open until the checks are done, since closing one would release its
    // shared lock.
    std::vector<int> holders;
    for (const Entry &e : c.entries) {
        const std::string path = userdir + "/" + e.name;
        if (e.kind == Kind::Link) {
            fs::create_directories(outside);
            qev_test::write_file(outside + "/" + qev_cache_mark_name, "");
            // The target is made as old as a removable cache, so a removal that followed the link
            // would take it and fail the check on outside below.
            set_mtime(outside + "/" + qev_cache_mark_name, e.days);
            // Dated last, because making the mark inside renews the directory's time.
            set_mtime(outside, e.days);
            fs::create_directory_symlink(outside, path);
            continue;
        }
        fs::create_directories(path + "/inc/lib");
        qev_test::write_file(path + "/inc/lib/M.pm", "1;");
        if (e.kind == Kind::Marked || e.kind == Kind::InUse) {
            qev_test::write_file(path + "/" + qev_cache_mark_name, "");
            set_mtime(path + "/" + qev_cache_mark_name, e.days);
        }
        if (e.kind == Kind::InUse) {
            // flock locks belong to the open file, not the process, so this open counts against
            // the removal as another process's would.
            int fd = ::open((path + "/" + qev_cache_mark_name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_SH), 0);
            holders.push_back(fd);
        }
        // This must come after the files are made above, which renews the directory's time. A
        // leftover is dated now, so its age cannot be what decides.
        set_mtime(path, e.kind == Kind::Leftover ? 0 : e.days);
    }
    const std::string stamp = userdir + "/" + qev_sweep_stamp_name;
    if (c.stamp_days >= 0) {
        qev_test::write_file(stamp, "");
        set_mtime(stamp, c.stamp_days);
    } else if (c.stamp_days == -2) {
        qev_test::write_file(stamp, "");
        // Three days ahead of the clock; -2 is only the code for this case.
        set_mtime(stamp, -3);
    }
    const time_t stamp_before = mtime_of(stamp);

    TestEnv env;
    if (c.setting)
        env_assign("QEV_GLOBAL_CACHE_DAYS", c.setting);
    qev_sys.time = fixed_time;
    sweep_old_caches(userdir.c_str(), nullptr);

    for (const Entry &e : c.entries)
        EXPECT_EQ(qev_test::exists(userdir + "/" + e.name), e.stays) << e.name;
    // Comparing the whole directory also catches what the loop above cannot, such as a cache
    // renamed to gone-... and then left.
    std::set<std::string> expected = {qev_sweep_stamp_name}, found;
    for (const Entry &e : c.entries)
        if (e.stays)
            expected.insert(e.name);
    // With the removal turned off and no stamp before, none may appear.
    if (c.stamp_days == -1 && !c.stamp_renewed)
        expected.erase(qev_sweep_stamp_name);
    for (const auto &entry : fs::directory_iterator(userdir))
        found.insert(entry.path().filename().string());
    EXPECT_EQ(found, expected) << "nothing else made or left behind";
    if (fs::exists(outside)) {
        EXPECT_TRUE(qev_test::exists(outside + "/" + qev_cache_mark_name)) << "nothing removed through a link";
    }
    // Five seconds are allowed for a file time slightly behind the test clock.
    if (c.stamp_renewed)
        EXPECT_GE(mtime_of(stamp), test_now - 5) << "the stamp says when the removal ran";
    else
        EXPECT_EQ(mtime_of(stamp), stamp_before) << "no removal, the stamp as it was";
    for (int fd : holders)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sweep, ::testing::ValuesIn(sweep_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Sweep, OurOwnCacheStays)
{
    TempDir tmp;
    const std::string userdir = tmp / "qev-tester";
    const std::string own = userdir + "/" + cache(hex40);
    fs::create_directories(own);
    qev_test::write_file(own + "/" + qev_cache_mark_name, "");
    // At 100 days and with no lock on it, the cache is kept only because its path is the second
    // argument.
    set_mtime(own + "/" + qev_cache_mark_name, 100);

    TestEnv env;
    qev_sys.time = fixed_time;
    sweep_old_caches(userdir.c_str(), own.c_str());
    EXPECT_TRUE(qev_test::exists(own + "/" + qev_cache_mark_name));
}

// A start that marks the cache between the removal's first look and its
// lock: the look under the lock sees the new mark, and the cache stays.
TEST(Sweep, LooksAgainUnderTheLock)
{
    TempDir tmp;
    const std::string userdir = tmp / "qev-tester";
    // Static, because the replacement for flock is a lambda without captures and can reach no
    // local variable.
    static std::string mark;
    mark = userdir + "/" + cache(hex40) + "/" + qev_cache_mark_name;
    fs::create_directories(userdir + "/" + cache(hex40));
    qev_test::write_file(mark, "");
    set_mtime(mark, 90);

    TestEnv env;
    qev_sys.time = fixed_time;
    qev_sys.flock = [](int fd, int op) -> int {
        // Null times mean now: the mark that was 90 days old at the first look is new by the time
        // the exclusive lock is granted. Shared locks pass unchanged.
        if (op & LOCK_EX)
            ::utimensat(AT_FDCWD, mark.c_str(), nullptr, 0);
        return ::flock(fd, op);
    };
    sweep_old_caches(userdir.c_str(), nullptr);
    EXPECT_TRUE(qev_test::exists(mark));
}

// Failures during the removal are silent and leave the cache as it was.
TEST(Sweep, FailuresAreSilent)
{
    struct Failure {
        const char *label;
        void (*install)();
        // True in the later cases although the removal fails, so the stamp is expected to be made
        // before the directory is listed and a cache locked or renamed.
        bool stamp_made;
    };
    static const Failure failures[] = {
        {"stamp cannot be written",
         [] {
             qev_sys.openat = [](int dirfd, const char *name, int flags, mode_t mode) -> int {
                 // Only the stamp's name is refused, so the other opens of the sweep still work.
                 if (std::strcmp(name, qev_sweep_stamp_name) == 0) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::openat(dirfd, name, flags, mode);
             };
         },
         false},
        {"no lock", [] { qev_sys.flock = [](int, int) -> int { errno = ENOLCK; return -1; }; }, true},
        {"rename refused",
         [] { qev_sys.renameat = [](int, const char *, int, const char *) -> int { errno = EBUSY; return -1; }; },
         true},
        {"user directory unreadable",
         [] { qev_sys.fdopendir = [](int) -> DIR * { errno = EACCES; return nullptr; }; }, true},
        {"not our own", [] { qev_sys.geteuid = []() -> uid_t { return 4242; }; }, true},
    };
    for (const Failure &f : failures) {
        TempDir tmp;
        const std::string userdir = tmp / "qev-tester";
        const std::string old = userdir + "/" + cache(hex40);
        fs::create_directories(old);
        qev_test::write_file(old + "/" + qev_cache_mark_name, "");
        set_mtime(old + "/" + qev_cache_mark_name, 90);

        TestEnv env;
        qev_sys.time = fixed_time;
        f.install();
        qev_test::StderrCapture err;
        sweep_old_caches(userdir.c_str(), nullptr);
        EXPECT_EQ(err.text(), "") << f.label;
        // Looking for the mark under its old path finds both a renamed cache and one that lost its
        // mark.
        EXPECT_TRUE(qev_test::exists(old + "/" + qev_cache_mark_name)) << f.label;
        EXPECT_EQ(qev_test::exists(userdir + "/" + qev_sweep_stamp_name), f.stamp_made) << f.label;
        // rfind with position 0 matches only a prefix: it gives 0 for a gone-... name and npos
        // otherwise.
        for (const auto &entry : fs::directory_iterator(userdir))
            EXPECT_NE(entry.path().filename().string().rfind("gone-", 0), 0u) << f.label;
    }
}

TEST(CacheMaxAge, WholeDaysOrTheDefault)
{
    // Only plain digits count: a sign, a blank, a fraction or a letter gives 30 days, 2592000
    // seconds. Twenty nines exceed 64 bits and are held to 1000000 days.
    const std::vector<std::pair<const char *, long long>> settings = {
        {nullptr, 30 * day}, {"", 30 * day},   {"1", day},          {"0", 0},
        {"007", 7 * day},    {"7d", 30 * day}, {" 7", 30 * day},    {"-1", 30 * day},
        {"+7", 30 * day},    {"1.5", 30 * day}, {"99999999999999999999", 1000000 * day},
    };
    for (const auto &[setting, age] : settings) {
        TestEnv env;
        if (setting)
            env_assign("QEV_GLOBAL_CACHE_DAYS", setting);
        EXPECT_EQ(cache_max_age(), age) << (setting ? setting : "(unset)");
    }
}

// Holding at start: the mark is made, renewed only when an hour old, and
// locked shared so that a removal cannot take the cache.
TEST(HoldCache, MarksAndHolds)
{
    struct Mark {
        const char *label;
        // Positive is past, negative is ahead of the clock: -7200 is two hours ahead. Since -1
        // means no mark, one second ahead cannot be expressed.
        long long seconds_ago;   // -1: no mark yet
        bool renewed;
    };
    const Mark marks[] = {
        {"new cache", -1, true},
        {"marked ten minutes ago", 600, false},
        {"marked two hours ago", 7200, true},
        {"marked ahead of the clock", -7200, true},
        // File times run up to a second ahead of time(): a mark that another
        // start has just made is not taken for a clock turned back.
        {"marked a moment ago, its time two seconds ahead", -2, false},
    };
    for (const Mark &m : marks) {
        TempDir tmp;
        const std::string dir = tmp / ("qev-tester/" + cache(hex40));
        const std::string mark = dir + "/" + qev_cache_mark_name;
        fs::create_directories(dir);
        const time_t before = test_now - (m.seconds_ago == -1 ? 0 : m.seconds_ago);
        if (m.seconds_ago != -1) {
            qev_test::write_file(mark, "");
            const struct timespec times[2] = {{before, 0}, {before, 0}};
            ::utimensat(AT_FDCWD, mark.c_str(), times, 0);
        }

        TestEnv env;
        qev_sys.time = fixed_time;
        // Neither 0 nor 1, so the check below fails if hold_cache stores nothing.
        int renewed = -1;
        int fd = hold_cache(dir.c_str(), &renewed);
        ASSERT_GE(fd, 0) << m.label;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << m.label << ": not inherited";
        EXPECT_EQ(renewed, m.renewed ? 1 : 0) << m.label << ": the moment to look for old caches";
        if (m.seconds_ago != -1) {
            EXPECT_EQ(mtime_of(mark) != before, m.renewed) << m.label;
        }
        // A second open has locks of its own, so it meets the held lock as another process would.
        // LOCK_NB makes flock fail at once; waiting would hang the test, which holds the other
        // lock itself.
        int other = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << m.label << ": a removal cannot lock it";
        EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0) << m.label << ": other starts can";
        ::close(other);
        ::close(fd);
    }
}

// A removal renames the cache away between the start's opening of the mark
// and its lock: the start makes a fresh cache and holds that one.
TEST(HoldCache, RenamedAwayMeansAFreshCache)
{
    TempDir tmp;
    static std::string dir, gone;
    dir = tmp / ("qev-tester/" + cache(hex40));
    gone = tmp / "qev-tester/gone-1-x";
    // The inc directory tells the old cache from the new: it moves away with the rename and must
    // be missing from the fresh one.
    fs::create_directories(dir + "/inc");
    qev_test::write_file(dir + "/" + qev_cache_mark_name, "");

    TestEnv env;
    static int renames;
    // Reset here so that a repeated run in the same process renames again.
    renames = 0;
    qev_sys.flock = [](int fd, int op) -> int {
        // Only the first lock is preceded by the rename. It still succeeds, because the descriptor
        // follows the file to its new name, so hold_cache can notice only by looking at the path
        // again.
        if (renames++ == 0)
            ::rename(dir.c_str(), gone.c_str());
        return ::flock(fd, op);
    };
    int renewed = 0;
    int fd = hold_cache(dir.c_str(), &renewed);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(renewed, 1);
    EXPECT_FALSE(qev_test::exists(dir + "/inc")) << "a fresh directory";
    struct stat held {}, named {};
    ::fstat(fd, &held);
    ::stat((dir + "/" + qev_cache_mark_name).c_str(), &named);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the mark held is the one in the fresh directory";
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    ::close(fd);
}

// Two starts of a new build at once: the one that finds the mark made by
// the other opens that one.
TEST(HoldCache, MarkMadeByAnotherStartMeanwhile)
{
    TempDir tmp;
    const std::string dir = tmp / ("qev-tester/" + cache(hex40));
    fs::create_directories(dir);
    TestEnv env;
    qev_sys.open = [](const char *path, int flags, mode_t mode) -> int {
        // An exclusive create behaves as if another start came first: the mark is made here, then
        // EEXIST is returned as open would. errno is set last because open and close may change
        // it.
        if (flags & O_EXCL) {
            ::close(::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
            errno = EEXIST;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    int renewed = -1;
    int fd = hold_cache(dir.c_str(), &renewed);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(renewed, 0) << "the other start looks for old caches";
    struct stat held {}, named {};
    ::fstat(fd, &held);
    ::stat((dir + "/" + qev_cache_mark_name).c_str(), &named);
    EXPECT_EQ(held.st_ino, named.st_ino);
    ::close(fd);
}

// Where the cache cannot be held the start goes on without (no message).
TEST(HoldCache, CannotHoldGoesOnQuietly)
{
    struct Failure {
        const char *label;
        void (*install)();
    };
    const Failure failures[] = {
        {"mark cannot be made",
         [] { qev_sys.open = [](const char *, int, mode_t) -> int { errno = EACCES; return -1; }; }},
        {"no locks here", [] { qev_sys.flock = [](int, int) -> int { errno = ENOLCK; return -1; }; }},
        {"renamed away each time",
         [] {
             // The path looks gone at every try, so the test ends only if hold_cache stops trying
             // after a while.
             qev_sys.lstat = [](const char *, struct stat *) -> int { errno = ENOENT; return -1; };
         }},
    };
    for (const Failure &f : failures) {
        TempDir tmp;
        const std::string dir = tmp / ("qev-tester/" + cache(hex40));
        fs::create_directories(dir);
        TestEnv env;
        f.install();
        qev_test::StderrCapture err;
        int renewed = -1;
        EXPECT_EQ(hold_cache(dir.c_str(), &renewed), -1) << f.label;
        // The flag is stored on failure too, so the caller is not told to look for old caches.
        EXPECT_EQ(renewed, 0) << f.label;
        EXPECT_EQ(err.text(), "") << f.label;
    }
}

} // namespace
