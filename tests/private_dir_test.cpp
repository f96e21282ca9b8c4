// The private directory: base directory, user name, the user directory's
// safety check, the fingerprint (trailer or SHA-1), the per-process form
// and the archive rule.
#include "private_dir.h"
#include "removal.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/file.h>
#include <vector>

using qev_test::StderrCapture;
using qev_test::TempDir;
using qev_test::TestEnv;

namespace fs = std::filesystem;

namespace {

// Every test that installs fixed_getpid can spell out the per-process name in full: "temp-4711",
// with "-1" or "-2" added on a clash.
constexpr pid_t fixed_pid = 4711;
pid_t fixed_getpid() { return fixed_pid; }

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Highest byte first, whatever the byte order of the machine: the shifts are 24, 16, 8 and 0. For
// 46, the value used by packed(), the bytes are 00 00 00 2E.
std::string be32(uint32_t n)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<char>(n >> (24 - 8 * i));
    return out;
}

// A packed executable: loader bytes, then the 58-byte trailer with `name`
// padded by NULs to 41 bytes (a name of 41 bytes has no NUL before "CACHE").
std::string packed(const std::string &loader, std::string name)
{
    // resize both pads and cuts, so the name field has exactly 41 bytes whatever is passed in.
    name.resize(41, '\0');
    // The number stored is 46, the name field plus "CACHE"; it does not count itself or the
    // closing line. The parts add up to 41 + 5 + 4 + 8 = 58 bytes.
    return loader + name + "CACHE" + be32(41 + 5) + "\nQEV.pm\n";
}

// choose_private_dir over the given arguments; "<none>" for nothing.
std::string choose(std::vector<std::string> args)
{
    // The pointers lead into the strings of `args`, which is taken by value. The strings are
    // therefore writable and live until the call is over, and the vector must not be changed once
    // its addresses have been collected.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // An argument vector ends with a null pointer, as the one handed to main does.
    argv.push_back(nullptr);
    char *dir = choose_private_dir(argv.data());
    return dir ? dir : "<none>";
}

// lstat does not follow a link, so a link put in place of a directory shows up as a link. A path
// that cannot be examined gives 0, which fails S_ISDIR as well as a comparison with 0700.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// --- the cache trailer --------------------------------------------------------

struct TrailerCase {
    // Becomes part of the test's name, where googletest accepts letters, digits and underscores.
    const char *label;
    // The complete contents of the program file, not just its end.
    std::string file;
    std::optional<std::string> name; // nullopt: no usable trailer
};

class ReadCacheName : public testing::TestWithParam<TrailerCase> {};

TEST_P(ReadCacheName, ReadsTheNameOrNothing)
{
    const TrailerCase &c = GetParam();
    TempDir tmp;
    qev_test::write_file(tmp / "f", c.file);
    int fd = ::open((tmp / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Room for the whole 41-byte name field and a closing NUL.
    char out[42];
    int found = read_cache_name(fd, out);
    ::close(fd);
    // The result is 1 for a usable name and 0 for none. The buffer starts uninitialised, so it is
    // compared only in the first case.
    EXPECT_EQ(found, c.name ? 1 : 0);
    if (c.name) {
        EXPECT_EQ(std::string(out), *c.name);
    }
}

// Forty characters, the length of a SHA-1 in hexadecimal, is the longest name that still leaves a
// NUL in the 41-byte field; one character more fills the field and counts as no trailer.
const std::string forty_hex = "0123456789abcdef0123456789abcdef01234567";

// The last case is 1 + 5 + 12 = 18 bytes long. Its "CACHE" begins 17 bytes before the end, just
// where a real trailer has it, but the 58-byte trailer would have to begin 40 bytes before the
// start of the file. The tag alone must therefore not be enough. The name with an embedded NUL is
// built with an explicit length of 5, since a plain literal would end at "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCacheName,
    testing::Values(
        TrailerCase{"short_name", packed("loader", "build-7"), "build-7"},
        TrailerCase{"forty_characters", packed("loader", forty_hex), forty_hex},
        TrailerCase{"nothing_before_it", packed("", "x"), "x"},
        TrailerCase{"stops_at_first_nul", packed("loader", std::string("ab\0cd", 5)), "ab"},
        TrailerCase{"forty_one_characters", packed("loader", forty_hex + "8"), std::nullopt},
        TrailerCase{"separator_in_name", packed("loader", "../../elsewhere"), std::nullopt},
        TrailerCase{"empty_name", packed("loader", ""), std::nullopt},
        TrailerCase{"no_trailer", qev_test::pseudo_random_bytes(1000), std::nullopt},
        TrailerCase{"shorter_than_the_tag", "0123456789", std::nullopt},
        TrailerCase{"tag_in_a_file_shorter_than_a_trailer",
                    std::string(1, '\0') + "CACHE" + std::string(12, 'x'), std::nullopt}),
    [](const auto &info) { return std::string(info.param.label); });

// A name holding a control character is damage: the launcher and the
// bootstrap would read it differently (a reader of lines stops at a line
// break). Bytes above ASCII are no control characters.
TEST(ReadCacheName, ControlCharacterMeansDamage)
{
    // The last two names hold bytes from 0x80 up. Where char is signed these are negative, so a
    // plain "less than a blank" comparison would take them for control characters; 0x7f, on the
    // other hand, lies above the blank and must still be caught.
    struct Case {
        std::string name;
        // 1 is a usable name and -1 a damaged one; a trailer that merely does not count gives 0.
        // "nl\n/slash" settles which comes first: its separator alone would give 0, but the
        // control character makes it -1.
        int found;
    } cases[] = {{"build\n7", -1}, {"tab\there", -1}, {"x\x01", -1}, {"end\r", -1}, {"\x1f", -1},
                 {"del\x7f", -1}, {"nl\n/slash", -1}, {"caf\xc3\xa9", 1}, {"\x80\xff", 1}};
    TempDir tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qev_test::write_file(tmp / "f", packed("loader", c.name));
        int fd = ::open((tmp / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char out[42];
        EXPECT_EQ(read_cache_name(fd, out), c.found);
        ::close(fd);
    }
}

// --- choosing -------------------------------------------------------------------

class PrivateDir : public testing::Test {
protected:
    // The user directory is not made here. Tests that need it in a certain state make it
    // themselves; in the others the code under test has to make it.
    void SetUp() override
    {
        fs::create_directory(base);
        // With this trailer the expected answer is "cache-build-7" unless a test changes the file
        // or the environment.
        qev_test::write_file(prog, packed("loader", "build-7"), 0755);
    }
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    TempDir tmp;
    std::string base = tmp / "base";
    std::string prog = tmp / "prog";
    // "qev-" and the user name, which fits tests that set USER=tester.
    std::string userdir = base + "/qev-tester";
};

TEST_F(PrivateDir, TrailerNamesTheSharedDirectory)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "PATH=/usr/bin"};
    // With readlink failing, nothing can be learned from a link, and the program's name has to
    // come from argv[0]. That is why QEV_PROGNAME is expected to be `prog` itself.
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    std::string dir = choose({prog});
    EXPECT_EQ(dir, userdir + "/cache-build-7");
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), prog);
    EXPECT_EQ(TestEnv::get("PATH"), "/usr/bin");
    EXPECT_EQ(TestEnv::get("LD_LIBRARY_PATH"), std::nullopt);
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), std::nullopt);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    EXPECT_EQ(mode_of(userdir) & 07777, 0700u);
    EXPECT_FALSE(qev_test::exists(dir)) << "the shared directory is made by the caller";

    // The same build gives the same directory every time.
    qev_clean_cache = -1;
    // The first call left its answer in QEV_TEMP. If it stayed there, the second call would take
    // it as a given directory and the comparison would say nothing about the naming.
    env_remove("QEV_TEMP");
    EXPECT_EQ(choose({prog}), dir);
}

TEST_F(PrivateDir, WithoutTrailerTheFileIsHashed)
{
    // Several read blocks and a rest; and a trailer whose name would leave
    // the user directory counts as none.
    for (const std::string &bytes :
         {qev_test::pseudo_random_bytes(100000),
          packed(qev_test::pseudo_random_bytes(70000), "../../../tmp/elsewhere")}) {
        // Hashing reads blocks of 32768 bytes. The first file is three blocks and 1696 bytes; the
        // second, with its 58-byte trailer, is two blocks and 4522 bytes. Both therefore end in a
        // partial block.
        qev_test::write_file(prog, bytes, 0755);
        // Set up anew in each round, so that the QEV_TEMP left by the first file is not taken as a
        // given directory for the second.
        TestEnv env{"TMPDIR=" + base, "USER=tester"};
        std::string dir = choose({prog});
        // The reference is a SHA-1 over the complete file. In the second round that includes the
        // rejected trailer.
        EXPECT_EQ(dir, userdir + "/cache-" + qev_test::sha1sum_of(prog));
        EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    }
}

TEST_F(PrivateDir, GivenDirectoryIsTakenAsItIs)
{
    std::string given = tmp / "given";
    TestEnv env{"QEV_TEMP=" + given, "TMPDIR=" + base, "USER=tester", "PATH=/usr/bin"};
    // The given path wins over the trailer of `prog`, which would have led to "cache-build-7"
    // below the user directory.
    EXPECT_EQ(choose({prog}), given);
    EXPECT_FALSE(qev_test::exists(given)) << "made by open_private_dir";
    EXPECT_EQ(TestEnv::get("PATH"), "/usr/bin");
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(base)) << "no user directory";
}

// The program and whatever it starts see the search-path variables as the
// user had them (unset, empty or set), whichever way the directory is
// settled: a command of the program's own name is the one on PATH, and no
// child loads libraries from the private directory.
TEST_F(PrivateDir, SearchPathsStayAsTheUserHadThem)
{
    // The variables are checked after the choice in nine combinations: three states of the
    // variables times three ways of settling the directory.
    const char *const vars[] = {"PATH",       "LD_LIBRARY_PATH",   "LIBPATH",
                                "LIBRARY_PATH", "DYLD_LIBRARY_PATH", "SHLIB_PATH"};
    struct State {
        const char *label;
        // nullopt means unset, which is kept apart from the empty string: a variable that was
        // empty must not vanish, nor an unset one appear as empty.
        std::optional<std::string> value;
    };
    const State states[] = {{"unset", std::nullopt}, {"empty", ""}, {"set", "/opt/a:/opt/b"}};
    // How the directory is settled: by the variable given, if any.
    struct Settle {
        const char *label;
        // Both null when nothing is set and the trailer decides.
        const char *name, *value;
        std::string dir;
    };
    // Needs a name of its own: the table below keeps the pointer from c_str(), which is valid only
    // as long as this string lives unchanged.
    const std::string given = tmp / "given";
    const Settle settles[] = {{"shared", nullptr, nullptr, userdir + "/cache-build-7"},
                              {"per_process", "QEV_CLEAN", "1", userdir + "/temp-4711"},
                              {"given", "QEV_TEMP", given.c_str(), given}};
    qev_sys.getpid = fixed_getpid;
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    for (const State &state : states) {
        for (const Settle &settle : settles) {
            SCOPED_TRACE(std::string(state.label) + ", " + settle.label);
            // A fresh environment for each combination, because the call under test itself sets
            // QEV_TEMP and, for a per-process directory, QEV_CLEAN.
            TestEnv env{"TMPDIR=" + base, "USER=tester"};
            if (settle.name) {
                ASSERT_EQ(env_assign(settle.name, settle.value), 0);
            }
            for (const char *var : vars) {
                if (state.value) {
                    ASSERT_EQ(env_assign(var, state.value->c_str()), 0);
                }
            }
            EXPECT_EQ(choose({prog}), settle.dir);
            for (const char *var : vars)
                EXPECT_EQ(TestEnv::get(var), state.value) << var;
            // Frees the name "temp-4711" again. Left in place, it would count as a clash in the
            // next state's per-process round and the answer would be "temp-4711-1".
            fs::remove_all(userdir);
        }
    }
}

TEST_F(PrivateDir, EmptyGivenDirectoryIsNoChoice)
{
    // Set but empty is treated like unset, so the search goes on to the trailer.
    TestEnv env{"QEV_TEMP=", "TMPDIR=" + base, "USER=tester"};
    EXPECT_EQ(choose({prog}), userdir + "/cache-build-7");
}

// A program whose cache name is damaged is refused with the damage line,
// before anything is made for it.
TEST_F(PrivateDir, DamagedCacheNameIsRefused)
{
    // The field is read up to its first NUL, so the line break lies inside the name and the result
    // is damage, not a shorter name "build-7".
    qev_test::write_file(prog, packed("loader", "build-7\nrest"), 0755);
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    StderrCapture err;
    EXPECT_EQ(choose({prog}), "<none>");
    EXPECT_EQ(err.text(), prog + ": this program file is damaged (its cache name holds a control character); "
                                 "build or download it again\n");
    // Tells a refusal from a directory that could not be made; the flag stays 0 in the test with
    // the missing parent further down.
    EXPECT_EQ(qev_private_dir_refused, 1);
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), std::nullopt);
    // is_empty throws for a path that does not exist, so this also requires that the user
    // directory itself was made before the refusal.
    EXPECT_TRUE(fs::is_empty(userdir));
}

// Per-process directories: "temp-<pid>", then "-1", "-2" on a clash.
class PerProcess : public PrivateDir, public testing::WithParamInterface<int> {};

TEST_P(PerProcess, NamesFollowTheCounter)
{
    // With 2 clashes the loop below makes "temp-4711" and "temp-4711-1" and leaves "temp-4711-2"
    // as the expected name; with 0 it makes nothing and the bare name is expected.
    int clashes = GetParam();
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=yes"};
    qev_sys.getpid = fixed_getpid;
    // Made beforehand so that the clashing entries can be put inside. The mode must then be set to
    // 0700 explicitly, because create_directory is subject to the umask and an open user directory
    // would be refused.
    fs::create_directory(userdir);
    ::chmod(userdir.c_str(), 0700);
    std::string expected = userdir + "/temp-4711";
    for (int i = 1; i <= clashes; i++) {
        fs::create_directory(expected);
        expected = userdir + "/temp-4711-" + std::to_string(i);
    }
    std::string dir = choose({prog});
    EXPECT_EQ(dir, expected);
    EXPECT_EQ(mode_of(dir) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(mode_of(dir)));
    // The given "yes" has been replaced by the uniform "1".
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), "1");
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    // The answer is also kept in this variable, which is why a test that chooses twice has to
    // reset it.
    EXPECT_EQ(qev_clean_cache, 1);
}

INSTANTIATE_TEST_SUITE_P(Clashes, PerProcess, testing::Values(0, 1, 2));

// The per-run directory is held for the run's life: its lock file is
// locked, and a directory that a sweep took away before the lock was taken
// counts as a clash.
int (*real_flock)(int, int);
// The directory to be taken away at the next lock call; empty means that the call just goes
// through.
std::string swept_dir;
// Stands in for flock and plays a removal that comes between making the directory and locking it.
// The lock itself then succeeds, but on a file whose directory no longer has its name, so success
// of flock alone must not be taken as holding the directory.
int flock_after_a_sweep(int fd, int op)
{
    if (!swept_dir.empty()) {
        ::rename(swept_dir.c_str(), (swept_dir + "-gone").c_str());
        // Cleared so that the sweep happens once. Otherwise every lock call would try the rename
        // again.
        swept_dir.clear();
    }
    return real_flock(fd, op);
}

TEST_F(PrivateDir, PerProcessDirectoryIsHeldForTheRun)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=1"};
    qev_sys.getpid = fixed_getpid;
    // Saved before the replacement is installed; the other way round, flock_after_a_sweep would
    // call itself without end.
    real_flock = qev_sys.flock;
    swept_dir = userdir + "/temp-4711";
    qev_sys.flock = flock_after_a_sweep;
    std::string dir = choose({prog});
    // The first attempt, "temp-4711", is renamed to "temp-4711-gone" under the lock call. That
    // counts as a clash, so the counter moves on to "-1" although the bare name is free again by
    // then.
    EXPECT_EQ(dir, userdir + "/temp-4711-1");
    struct stat held, named;
    ASSERT_GE(qev_private_dir_fd, 0);
    ASSERT_EQ(::fstat(qev_private_dir_fd, &held), 0);
    ASSERT_EQ(::stat(dir.c_str(), &named), 0);
    // Device and inode together identify a directory. Equal pairs mean that the held descriptor
    // and the returned path are the same directory, not two that merely had the same name one
    // after the other.
    EXPECT_TRUE(held.st_dev == named.st_dev && held.st_ino == named.st_ino);
    // Opened separately on purpose: a flock lock belongs to the open file description, so a second
    // open conflicts with the first even within one process. Reading access is enough for flock.
    int lock = ::open((dir + "/qev-in-use").c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    // LOCK_NB makes the call fail at once; without it the test would wait for a lock that its own
    // process holds.
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), -1) << "the run holds it";
    ::close(lock);
}

TEST_F(PrivateDir, UnreadableProgramTurnsTheAnswerToClean)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.getpid = fixed_getpid;
    // Asked before the choice, to show that the 1 below comes from the choice and not from the
    // environment.
    ASSERT_EQ(clean_requested(), 0);
    // A file that cannot be read has no fingerprint and so no shared name. The choice falls back
    // to a per-process directory instead of giving up.
    EXPECT_EQ(choose({tmp / "missing"}), userdir + "/temp-4711");
    // The change of mind reaches later callers in both ways, through the function and through the
    // environment.
    EXPECT_EQ(clean_requested(), 1);
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), "1");
}

TEST_F(PrivateDir, ReadErrorWhileHashingTurnsToPerProcess)
{
    // Without a trailer the file has to be hashed, and its size makes that take more than one
    // block.
    qev_test::write_file(prog, qev_test::pseudo_random_bytes(100000), 0755);
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.getpid = fixed_getpid;
    // Static because the lambda below must convert to a plain function pointer and so cannot
    // capture a local variable. The explicit reset that follows matters when the test is run more
    // than once in a process.
    static int reads;
    reads = 0;
    qev_sys.read = [](int fd, void *buf, size_t len) -> ssize_t {
        // Reads of other sizes are passed through uncounted. The first block is read normally and
        // the second fails, so the error arrives with the hash half done.
        if (len == 32768 && ++reads == 2) {
            qev_set_errno(EIO);
            return -1;
        }
        return ::read(fd, buf, len);
    };
    EXPECT_EQ(choose({prog}), userdir + "/temp-4711");
    // Reading stopped at the failed block; it was neither repeated nor followed by another
    // full-sized read.
    EXPECT_EQ(reads, 2);
}

TEST_F(PrivateDir, OtherCreationFailureKeepsTheName)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=1"};
    qev_sys.getpid = fixed_getpid;
    qev_sys.mkdirat = [](int dirfd, const char *name, mode_t mode) {
        // The user directory is made through the same call, so only names beginning with "temp-"
        // fail and the test gets as far as the per-process directory.
        if (std::strncmp(name, "temp-", 5) == 0) {
            qev_set_errno(EACCES);
            return -1;
        }
        return ::mkdirat(dirfd, name, mode);
    };
    std::string dir = choose({prog});
    // EACCES is no clash: another number would not help, so the first name is kept and no "-1" is
    // tried. The name is returned although the directory does not exist.
    EXPECT_EQ(dir, userdir + "/temp-4711");
    EXPECT_FALSE(qev_test::exists(dir));
}

// --- base directory -------------------------------------------------------------

struct BaseCase {
    const char *label;
    std::vector<std::string> env; // "$T" is the temporary directory
    const char *refused;          // a directory whose write test fails, or ""
    const char *base;
};

class BaseDir : public testing::TestWithParam<BaseCase> {};

// Outside the test because the replacement for access is a plain function pointer and cannot
// capture it.
std::string refused_dir;

TEST_P(BaseDir, FirstWritableCandidate)
{
    const BaseCase &c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "a");
    fs::create_directory(tmp / "b");
    // A candidate that exists but is no directory.
    qev_test::write_file(tmp / "file", "x");
    qev_test::write_file(tmp / "prog", packed("", "p"));
    TestEnv env{"USER=tester"};
    for (const std::string &e : c.env) {
        std::string s = replace_all(e, "$T", tmp.path());
        // Split at the first '=', the way an environment entry is read; a further '=' would belong
        // to the value.
        size_t eq = s.find('=');
        env_assign(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str());
    }
    refused_dir = replace_all(c.refused, "$T", tmp.path());
    // The refusal is simulated because the tests run as root, for whom mode bits would not make a
    // directory unwritable. An empty refused_dir matches no candidate.
    qev_sys.access = [](const char *path, int mode) {
        if (path == refused_dir) {
            qev_set_errno(EACCES);
            return -1;
        }
        return ::access(path, mode);
    };
    std::string base = replace_all(c.base, "$T", tmp.path());
    EXPECT_EQ(choose({tmp / "prog"}), base + "/qev-tester/cache-p");
    EXPECT_TRUE(fs::is_directory(base + "/qev-tester"));
}

// Together the cases fix the order QEV_TMPDIR, TMPDIR, TEMPDIR, TEMP, TMP. Two of them list the
// variables in another order than that, so the order of the environment cannot be what decides. In
// "order_of_the_rest" TEMPDIR is asked first but is missing, and TEMP then wins over TMP.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseDir,
    testing::Values(
        BaseCase{"tmpdir_a_file_temp_a_dir", {"TMPDIR=$T/file", "TEMP=$T/b"}, "", "$T/b"},
        BaseCase{"qev_tmpdir_first", {"TMPDIR=$T/b", "QEV_TMPDIR=$T/a"}, "", "$T/a"},
        BaseCase{"order_of_the_rest", {"TMP=$T/a", "TEMP=$T/b", "TEMPDIR=$T/missing"}, "", "$T/b"},
        BaseCase{"empty_values_skipped",
                 {"QEV_TMPDIR=", "TMPDIR=", "TEMPDIR=", "TEMP=", "TMP=$T/a"},
                 "",
                 "$T/a"},
        BaseCase{"not_writable_skipped", {"TMPDIR=$T/a", "TEMP=$T/b"}, "$T/a", "$T/b"}),
    [](const auto &info) { return std::string(info.param.label); });

// Collects the candidates in the order in which they are asked for.
std::vector<std::string> realpath_log;
// Refuses every path, so the search has to run through to its end and the log shows the complete
// list.
char *logging_failing_realpath(const char *path)
{
    realpath_log.emplace_back(path);
    qev_set_errno(ENOENT);
    return nullptr;
}

TEST(BaseDirFallback, CandidatesInOrderThenNothing)
{
    TestEnv env{"QEV_TMPDIR=/q", "TMPDIR=/t", "TEMPDIR=/td", "TEMP=/te", "TMP=/tm", "USER=u"};
    qev_sys.realpath = logging_failing_realpath;
    realpath_log.clear();
    StderrCapture err;
    // A writable array, since argv holds pointers to non-const characters and a string literal
    // would not do.
    char prog[] = "prog";
    char *argv[] = {prog, nullptr};
    EXPECT_EQ(choose_private_dir(argv), nullptr);
    EXPECT_EQ(err.text(), qev_test::format(qev_no_base_dir_message, "prog"));
    // Compared as a whole: the five variables first, then "/tmp", then the current directory, with
    // no candidate asked twice.
    EXPECT_EQ(realpath_log, (std::vector<std::string>{"/q", "/t", "/td", "/te", "/tm", "/tmp", "."}));
}

// Takes just "/tmp" out of the search. With a null second argument realpath allocates its result,
// which is then the caller's to free.
char *realpath_without_tmp(const char *path)
{
    if (std::strcmp(path, "/tmp") == 0) {
        qev_set_errno(ENOENT);
        return nullptr;
    }
    return ::realpath(path, nullptr);
}

TEST(BaseDirFallback, CurrentDirectoryLast)
{
    TempDir tmp;
    qev_test::write_file(tmp / "prog", packed("", "p"));
    // The working directory belongs to the whole process, so it is remembered here and restored
    // below for the tests that follow.
    std::string cwd = fs::current_path();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    {
        TestEnv env{"USER=tester"};
        qev_sys.realpath = realpath_without_tmp;
        // Its real path: what is built on it stays where it was checked.
        EXPECT_EQ(choose({tmp / "prog"}), tmp / "qev-tester/cache-p");
    }
    // Reached even if the choice above was wrong, because EXPECT_EQ records a failure and goes on.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "qev-tester"));
}

// --- user name ----------------------------------------------------------------------

struct UserCase {
    const char *label;
    // For both variables, nullopt leaves it unset and "" sets it to the empty string; the cases
    // expect the same outcome from either.
    std::optional<std::string> user;
    std::optional<std::string> username;
    std::optional<std::string> login; // of the effective user; nullopt: no account entry
    // The expected name after "qev-", with unsuitable characters already replaced.
    const char *name;
};

// The account lookup of the test: `login_name` for any id, which is kept.
std::optional<std::string> login_name;
// The ids asked for, so that the test can compare them with the effective user's.
std::vector<uid_t> looked_up;
// Like the C library's function it returns a pointer to static storage, so an entry is valid until
// the next call. The name is copied into a static string because pw_name needs a writable
// character array that outlives the call.
struct passwd *fake_getpwuid(uid_t uid)
{
    static struct passwd entry;
    static std::string name;
    looked_up.push_back(uid);
    if (!login_name)
        return nullptr;
    name = *login_name;
    // Clears the fields that are not set below, so that no pointer in them is left over.
    entry = {};
    entry.pw_name = name.data();
    entry.pw_uid = uid;
    return &entry;
}

class UserName : public testing::TestWithParam<UserCase> {};

TEST_P(UserName, NamesTheUserDirectory)
{
    const UserCase &c = GetParam();
    TempDir tmp;
    qev_test::write_file(tmp / "prog", packed("", "p"));
    // Neither USER nor USERNAME is set here; the case adds what it needs.
    TestEnv env{"TMPDIR=" + tmp.path()};
    if (c.user)
        env_assign("USER", c.user->c_str());
    if (c.username)
        env_assign("USERNAME", c.username->c_str());
    login_name = c.login;
    looked_up.clear();
    qev_sys.getpwuid = fake_getpwuid;
    std::string userdir = tmp / (std::string("qev-") + c.name);
    EXPECT_EQ(choose({tmp / "prog"}), userdir + "/cache-p");
    EXPECT_TRUE(fs::is_directory(userdir));
    // The account asked for is the effective user's.
    for (uid_t uid : looked_up)
        EXPECT_EQ(uid, ::geteuid());
}

// The order is USER, USERNAME, the login name, and then "SYSTEM"; an empty value is passed over
// like a missing one. Replacement goes byte by byte: in the last case "../" gives three
// underscores, "x" stays, the two bytes of the u-umlaut and the dot give three more, and "y"
// stays, hence "___x___y".
INSTANTIATE_TEST_SUITE_P(
    Cases, UserName,
    testing::Values(UserCase{"user", "anna", "other", "login", "anna"},
                    UserCase{"username_with_blank", std::nullopt, "Anna Maria", "login", "Anna_Maria"},
                    UserCase{"empty_user_falls_to_username", "", "bob", "login", "bob"},
                    UserCase{"empty_user_no_username", "", std::nullopt, "carl", "carl"},
                    UserCase{"neither_takes_the_login_name", std::nullopt, std::nullopt, "dora.k", "dora_k"},
                    UserCase{"no_account_entry", std::nullopt, std::nullopt, std::nullopt, "SYSTEM"},
                    UserCase{"empty_login_name", "", "", "", "SYSTEM"},
                    UserCase{"separators_and_bytes", "../x\xc3\xbc.y", std::nullopt, "login", "___x___y"}),
    [](const auto &info) { return std::string(info.param.label); });

// --- the user directory must be ours and closed ---------------------------------------

enum class Hostile { SymbolicLink, OpenMode, OtherOwner, PlainFile };

class HostileUserDir : public PrivateDir, public testing::WithParamInterface<Hostile> {};

// Changes who we are instead of who owns the directory: a user directory made by the real user
// then appears to belong to somebody else.
uid_t other_euid() { return ::geteuid() + 1; }

TEST_P(HostileUserDir, IsRefusedWithAMessage)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=1"};
    // The place a followed link would lead to. It is made in all cases, so the check that it
    // stayed empty can run in all of them.
    std::string target = tmp / "target";
    fs::create_directory(target);
    switch (GetParam()) {
    // The target is ours and has mode 0700, so it would pass the check itself. The refusal can
    // only come from the link.
    case Hostile::SymbolicLink:
        ::chmod(target.c_str(), 0700);
        fs::create_directory_symlink(target, userdir);
        break;
    case Hostile::OpenMode:
        fs::create_directory(userdir);
        ::chmod(userdir.c_str(), 0755);
        break;
    // Nothing is made beforehand: the user directory is created by the code under test and must
    // still fail the ownership check afterwards.
    case Hostile::OtherOwner:
        qev_sys.geteuid = other_euid;
        break;
    case Hostile::PlainFile:
        qev_test::write_file(userdir, "x");
        break;
    }
    StderrCapture err;
    // "./vostrel" is the name that the message has to begin with. QEV_CLEAN asks for a per-process
    // directory, which would be made at once, so one made in the wrong place would be seen.
    EXPECT_EQ(choose({"./vostrel", prog}), "<none>");
    EXPECT_EQ(err.text(), qev_test::format(qev_unsafe_user_dir_message, "./vostrel",
                                           userdir.c_str()));
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(target)) << "nothing made through the link";
    // The other two cases have no directory of their own to look into: one is a file and the other
    // a link, whose target has just been checked.
    if (GetParam() != Hostile::PlainFile && GetParam() != Hostile::SymbolicLink) {
        EXPECT_TRUE(fs::is_empty(userdir)) << "nothing made inside";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileUserDir,
                         testing::Values(Hostile::SymbolicLink, Hostile::OpenMode,
                                         Hostile::OtherOwner, Hostile::PlainFile));

// A user directory that cannot be made is reported as the creation failure
// it is, with the error of the creation; nothing is yielded.
TEST_F(PrivateDir, UserDirectoryThatCannotBeCreated)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    // Every creation fails, the user directory's being the one reported. Its error number must
    // reach the message unchanged.
    qev_sys.mkdirat = [](int, const char *, mode_t) {
        qev_set_errno(EROFS);
        return -1;
    };
    StderrCapture err;
    EXPECT_EQ(choose({"./vostrel", prog}), "<none>");
    EXPECT_EQ(err.text(), qev_test::format(qev_dir_creation_message, "./vostrel", userdir.c_str(), EROFS));
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), std::nullopt);
}

TEST_F(PrivateDir, CheckAcceptsOurClosedDirectory)
{
    fs::create_directory(userdir);
    ::chmod(userdir.c_str(), 0700);
    // Calls the check directly, without the choice around it: 0 accepts and -1 refuses. The mode
    // is then changed to 0710, where the group may merely pass through the directory, and even
    // that is refused.
    EXPECT_EQ(check_user_dir("x", userdir.c_str()), 0);
    ::chmod(userdir.c_str(), 0710);
    StderrCapture err;
    EXPECT_EQ(check_user_dir("x", userdir.c_str()), -1);
    EXPECT_EQ(err.text(), qev_test::format(qev_unsafe_user_dir_message, "x", userdir.c_str()));
}

// --- the archive rule of the plain front-end program ---------------------------------

struct ArchiveCase {
    const char *label;
    const char *argv0; // "$T" is the temporary directory
    // nullopt: the program is started without an argument.
    std::optional<std::string> argv1;
    const char *fingerprint; // cache name, or "temp" for a per-process directory
};

class ArchiveRule : public testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveRule, ChoosesTheFileToFingerprint)
{
    const ArchiveCase &c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "bin");
    // Each kind of file carries a trailer name of its own, "program", "archive" or "text", so the
    // directory name that comes out tells which file was fingerprinted.
    for (const char *name : {"qevl", "QEVL", "myqevl"})
        qev_test::write_file(tmp / (std::string("bin/") + name), packed("loader", "program"), 0755);
    // The suffix is in capitals. On a file system that distinguishes case, "app.qev" is therefore
    // a missing file.
    qev_test::write_file(tmp / "app.QEV", packed("zip", "archive"));
    qev_test::write_file(tmp / "app.txt", packed("txt", "text"));
    TestEnv env{"TMPDIR=" + tmp.path(), "USER=u"};
    qev_sys.getpid = fixed_getpid;

    std::vector<std::string> args{replace_all(c.argv0, "$T", tmp.path())};
    if (c.argv1)
        args.push_back(replace_all(*c.argv1, "$T", tmp.path()));
    std::string expected = tmp / "qev-u/";
    expected += std::strcmp(c.fingerprint, "temp") == 0 ? std::string("temp-4711")
                                                         : std::string("cache-") + c.fingerprint;
    EXPECT_EQ(choose(args), expected);
}

// The argument counts if the program's file name is "qevl" and the argument ends in ".qev", both
// in either case; "myqevl" and "app.txt" fail one half each and the program itself is used. An
// archive that cannot be read does not lead back to the program: it gives a per-process directory.
// The bare ".qev" comes out the same way, so it is treated as an archive name too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRule,
    testing::Values(ArchiveCase{"archive_argument", "$T/bin/qevl", "$T/app.QEV", "archive"},
                    ArchiveCase{"missing_archive", "$T/bin/QEVL", "$T/app.qev", "temp"},
                    ArchiveCase{"program_name_upper", "$T/bin/QEVL", "$T/app.QEV", "archive"},
                    ArchiveCase{"other_extension", "$T/bin/qevl", "$T/app.txt", "program"},
                    ArchiveCase{"longer_program_name", "$T/bin/myqevl", "$T/app.QEV", "program"},
                    ArchiveCase{"no_argument", "$T/bin/qevl", std::nullopt, "program"},
                    ArchiveCase{"bare_suffix_argument", "$T/bin/qevl", ".qev", "temp"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ArchiveRuleSearch, ProgramFoundAlongPath)
{
    TempDir tmp;
    fs::create_directory(tmp / "bin");
    qev_test::write_file(tmp / "bin/qevl", packed("loader", "program"), 0755);
    qev_test::write_file(tmp / "a.qev", packed("zip", "archive"));
    // The first entry does not exist, so the search has to go on to the second.
    TestEnv env{"TMPDIR=" + tmp.path(), "USER=u", "PATH=/nonexistent:" + (tmp / "bin")};
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    // "qevl" has no separator and is looked up along PATH, yet the archive given as the argument
    // decides the fingerprint. The program's own trailer would have given "cache-program".
    EXPECT_EQ(choose({"qevl", tmp / "a.qev"}), tmp / "qev-u/cache-archive");
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), tmp / "bin/qevl");
    EXPECT_EQ(TestEnv::get("PATH"), "/nonexistent:" + (tmp / "bin"));
}

// --- base directories that another account could rearrange ---------------------------

enum class Owner { Us, Root, Another };

// Owners that the test gives directories (by path, as lstat sees them);
// the rest keep their own. The tests run as root: another account is the
// effective user's id plus one.
std::vector<std::pair<std::string, Owner>> faked_owners;
// Changes the owner in an otherwise true answer; type and mode stay those of the real directory.
// Paths are compared as strings, so a directory reached under another spelling, for example
// through a link, keeps its real owner.
int lstat_with_owners(const char *path, struct stat *st)
{
    int rc = ::lstat(path, st);
    for (const auto &[faked, owner] : faked_owners)
        if (rc == 0 && faked == path)
            st->st_uid = owner == Owner::Us ? ::geteuid() : owner == Owner::Root ? 0 : ::geteuid() + 1;
    return rc;
}

// A base directory "parent/base" below the test directory, named directly
// or through a link beside "parent": usable only when every directory from
// "/" down to it is ours or root's and closed to others (or sticky), and
// then taken by its real path.
struct WholePathCase {
    const char *label;
    mode_t parent_mode;
    Owner parent_owner;
    mode_t base_mode;
    Owner base_owner;
    // When set, the candidate is named by a link that lies in the test directory, outside
    // `parent`, so the link's own surroundings are not the ones being varied.
    bool via_link;
    bool usable;
};

class WholePath : public testing::TestWithParam<WholePathCase> {};

TEST_P(WholePath, EveryDirectoryFromTheRootDown)
{
    const WholePathCase &c = GetParam();
    TempDir tmp;
    std::string parent = tmp / "parent", base = parent + "/base";
    fs::create_directories(base);
    // Set explicitly because directories are created subject to the umask, which would take away
    // the very bits that the cases are about.
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chmod(base.c_str(), c.base_mode), 0);
    std::string named = base;
    if (c.via_link) {
        named = tmp / "link";
        fs::create_directory_symlink(base, named);
    }
    TestEnv env;
    faked_owners = {{parent, c.parent_owner}, {base, c.base_owner}};
    qev_sys.lstat = lstat_with_owners;
    char *real = nullptr;
    EXPECT_EQ(is_writable_dir(named.c_str(), &real), c.usable ? 1 : 0);
    // The expected path is `base` in the linked cases too: the caller goes on with the target, not
    // with the link.
    EXPECT_EQ(real ? std::string(real) : "<none>", c.usable ? base : "<none>");
    // The real path is optional; the answer must not depend on whether it is asked for.
    EXPECT_EQ(is_writable_dir(named.c_str()), c.usable ? 1 : 0);
    // free accepts the null pointer that a refused directory leaves here.
    std::free(real);
}

// In 02775, 0777, 0770 and 0703 group or others have the write bit without a sticky bit, and that
// refuses the directory whether it is the parent or the base. 01777 and 01770 have it with the
// sticky bit and pass if the owner is us or root. Another owner refuses even 0755. The last case
// shows that the parents checked are those of the link's target.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholePath,
    testing::Values(
        WholePathCase{"ours_in_ours", 0755, Owner::Us, 0700, Owner::Us, false, true},
        WholePathCase{"parent_open_to_all_without_sticky_bit", 0777, Owner::Us, 0700, Owner::Us, false, false},
        WholePathCase{"parent_open_to_group_setgid", 02775, Owner::Us, 0700, Owner::Us, false, false},
        WholePathCase{"parent_roots_sticky_open_to_all", 01777, Owner::Root, 0700, Owner::Us, false, true},
        // Its owner may rename what is in it, sticky bit or not.
        WholePathCase{"parent_another_accounts_closed", 0755, Owner::Another, 0700, Owner::Us, false, false},
        WholePathCase{"parent_another_accounts_sticky", 01777, Owner::Another, 0700, Owner::Us, false, false},
        WholePathCase{"roots_closed", 0755, Owner::Us, 0755, Owner::Root, false, true},
        WholePathCase{"roots_sticky_open_to_all", 0755, Owner::Us, 01777, Owner::Root, false, true},
        WholePathCase{"ours_sticky_open_to_group", 0755, Owner::Us, 01770, Owner::Us, false, true},
        WholePathCase{"open_to_all_without_sticky_bit", 0755, Owner::Us, 0777, Owner::Root, false, false},
        WholePathCase{"open_to_others_only", 0755, Owner::Us, 0703, Owner::Us, false, false},
        WholePathCase{"open_to_group_without_sticky_bit", 0755, Owner::Us, 0770, Owner::Us, false, false},
        WholePathCase{"another_accounts_closed", 0755, Owner::Us, 0755, Owner::Another, false, false},
        WholePathCase{"another_accounts_sticky", 0755, Owner::Us, 01777, Owner::Another, false, false},
        WholePathCase{"link_to_a_safe_directory", 0755, Owner::Us, 0700, Owner::Us, true, true},
        WholePathCase{"link_whose_targets_parent_is_open_to_all", 0777, Owner::Us, 0700, Owner::Us, true,
                      false}),
    [](const auto &info) { return std::string(info.param.label); });

// The first candidates are open to all without the sticky bit, or inside
// such a directory: the next one holds the user directory, and nothing is
// made in the open ones.
TEST(BaseRuleChoice, OpenCandidateIsPassedOver)
{
    TempDir tmp;
    fs::create_directory(tmp / "open");
    fs::create_directory(tmp / "open/mine");
    fs::create_directory(tmp / "good");
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
    // Passes by its own mode and owner; what rules it out is the directory above.
    ASSERT_EQ(::chmod((tmp / "open/mine").c_str(), 0700), 0);
    qev_test::write_file(tmp / "prog", packed("", "p"));
    // A directory of ours in the open one counts as open too: whoever
    // writes there may put something else in its place.
    TestEnv env{"USER=tester", "TMPDIR=" + (tmp / "open/mine"), "TEMPDIR=" + (tmp / "open"),
                "TEMP=" + (tmp / "good")};
    // The candidates are asked in the order TMPDIR, TEMPDIR, TEMP, so both open ones come before
    // the one chosen.
    EXPECT_EQ(choose({tmp / "prog"}), tmp / "good/qev-tester/cache-p");
    EXPECT_TRUE(fs::is_empty(tmp / "open/mine"));
    EXPECT_EQ(fs::directory_iterator(tmp / "open")->path(), tmp / "open/mine") << "nothing else made there";
}

// --- a user name that names another account -----------------------------------------

enum class Named { NoAccount, Ours, Another };

struct AccountCase {
    const char *label;
    std::optional<std::string> user;
    std::optional<std::string> username;
    Named named; // what the account lookup says of the name given
    std::optional<std::string> login;
    // The expected name after "qev-".
    const char *name;
};

// The fake lookup gives this one answer for whatever name it is asked about. With Another, USER
// and USERNAME are therefore both somebody else's.
Named named_as;
// Echoes the name it was asked for, with an id that is ours or one higher. Its static storage is
// separate from fake_getpwuid's, so an entry from one lookup survives a call of the other.
struct passwd *fake_getpwnam(const char *name)
{
    static struct passwd entry;
    static std::string kept;
    if (named_as == Named::NoAccount)
        return nullptr;
    kept = name;
    entry = {};
    entry.pw_name = kept.data();
    entry.pw_uid = named_as == Named::Ours ? ::geteuid() : ::geteuid() + 1;
    return &entry;
}

class AccountRule : public testing::TestWithParam<AccountCase> {};

TEST_P(AccountRule, AVariableNamingAnotherAccountIsPassedOver)
{
    const AccountCase &c = GetParam();
    TempDir tmp;
    qev_test::write_file(tmp / "prog", packed("", "p"));
    TestEnv env{"TMPDIR=" + tmp.path()};
    if (c.user)
        env_assign("USER", c.user->c_str());
    if (c.username)
        env_assign("USERNAME", c.username->c_str());
    // Set together with login_name before the choice, since both fakes read their answers from
    // these variables when they are called.
    named_as = c.named;
    login_name = c.login;
    qev_sys.getpwnam = fake_getpwnam;
    qev_sys.getpwuid = fake_getpwuid;
    EXPECT_EQ(choose({tmp / "prog"}), tmp / (std::string("qev-") + c.name + "/cache-p"));
    size_t user_dirs = 0;
    // Counts the entries whose names begin with "qev-"; rfind with position 0 can match at the
    // start only. One entry means that no directory was made under the name that was passed over.
    for (const auto &e : fs::directory_iterator(tmp.path()))
        user_dirs += e.path().filename().string().rfind("qev-", 0) == 0;
    EXPECT_EQ(user_dirs, 1u) << "no directory for the other account";
}

// A name without an account is taken as it is; it is refused only if it belongs to a different id.
// In the third case USERNAME is passed over as well and the login name is used. That name is not
// put to the same test: the fake would call "admin" another account too. Without a login name the
// result is "SYSTEM".
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountRule,
    testing::Values(AccountCase{"user_is_ours", "me", std::nullopt, Named::Ours, "login", "me"},
                    AccountCase{"user_unknown_here", "tester", std::nullopt, Named::NoAccount, "login", "tester"},
                    AccountCase{"user_is_another_account", "nobody", "x", Named::Another, "admin", "admin"},
                    AccountCase{"username_is_another_account", std::nullopt, "bob", Named::Another, "admin", "admin"},
                    AccountCase{"another_account_and_no_login_name", "nobody", std::nullopt, Named::Another,
                                std::nullopt, "SYSTEM"}),
    [](const auto &info) { return std::string(info.param.label); });

// The platform's own reading of the password file agrees with the C
// library's for every account there, by name and by id; a name that is
// only part of an account's name finds nothing.
TEST(AccountLookup, AgreesWithTheSystemsForEveryAccount)
{
    std::ifstream in("/etc/passwd");
    std::string line;
    int accounts = 0;
    while (std::getline(in, line)) {
        // The name field ends at the first colon; a line without one is taken whole.
        std::string name = line.substr(0, line.find(':'));
        const struct passwd *system = ::getpwnam(name.c_str());
        // Skips lines that the C library does not know as accounts. It also guarantees a non-empty
        // name for the shortening below, where size() - 1 would otherwise wrap around.
        if (name.empty() || !system)
            continue;
        // Copied at once, because the C library may overwrite its static entry in the getpwnam
        // calls further down.
        uid_t uid = system->pw_uid;
        accounts++;
        const struct passwd *ours = qev_sys.getpwnam(name.c_str());
        ASSERT_NE(ours, nullptr) << name;
        EXPECT_EQ(ours->pw_uid, uid) << name;
        EXPECT_STREQ(ours->pw_name, name.c_str());
        // One character short and one too long: a lookup that compares only a prefix would find
        // the account in one of the two. A variant that happens to be an account itself is left
        // out.
        for (const std::string &part : {name.substr(0, name.size() - 1), name + "x"})
            if (!::getpwnam(part.c_str())) {
                EXPECT_EQ(qev_sys.getpwnam(part.c_str()), nullptr) << part;
            }
        const struct passwd *by_id = qev_sys.getpwuid(uid);
        ASSERT_NE(by_id, nullptr) << uid;
        // Only the id is compared, since several names may share one id and the lookup may return
        // another of them.
        EXPECT_EQ(by_id->pw_uid, uid);
    }
    // Without this the test would pass on an empty or unreadable password file, having compared
    // nothing.
    EXPECT_GT(accounts, 0);
    EXPECT_EQ(qev_sys.getpwnam(""), nullptr);
}

// --- a user directory that others have blocked -----------------------------------------

enum class Block { Unsafe, CannotBeMade };

struct FallbackCase {
    const char *label;
    Block block;
    // With nullptr the variable stays unset, and the mode and the blocked flag below have no
    // effect.
    const char *runtime_dir; // XDG_RUNTIME_DIR below the test directory, or nullptr
    mode_t runtime_mode;
    bool home;               // HOME set to a directory of ours
    bool home_of_another;    // ... that another account owns
    bool runtime_blocked;    // qev-tester in the runtime directory open to all
    // The user directory that ends up in use, without the part for the single build.
    const char *used;        // below the test directory; nullptr: refused
};

// Read by the replacement for lstat, and used below to check that nothing was made in there.
std::string home_dir;
// Just the home directory itself gets a foreign owner; what lies above or below it is reported as
// it is.
int lstat_home_of_another(const char *path, struct stat *st)
{
    int rc = ::lstat(path, st);
    if (rc == 0 && path == home_dir)
        st->st_uid = ::geteuid() + 1;
    return rc;
}

// The path of an open directory.
std::string path_of(int fd)
{
    char buf[4096];
    // readlink does not append a NUL, so the string is built from the returned length.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string unmakeable;
// mkdirat gets a name relative to an open directory, so the full path has to be put together
// before comparing. The name "qev-tester" alone would also match the user directory in the other
// places and block the fallback too.
int mkdirat_fails_for_one(int dirfd, const char *name, mode_t mode)
{
    if (path_of(dirfd) + "/" + name == unmakeable) {
        qev_set_errno(EROFS);
        return -1;
    }
    return ::mkdirat(dirfd, name, mode);
}

class Fallback : public PrivateDir, public testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, ElsewhereWithOneLineOrRefused)
{
    const FallbackCase &c = GetParam();
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    // Two ways of blocking the first user directory: it exists but is open to others, or it does
    // not exist and its creation fails.
    if (c.block == Block::Unsafe) {
        fs::create_directory(userdir);
        ::chmod(userdir.c_str(), 0755);
    } else {
        unmakeable = userdir;
        qev_sys.mkdirat = mkdirat_fails_for_one;
    }
    if (c.runtime_dir) {
        std::string run = tmp / c.runtime_dir;
        fs::create_directory(run);
        ::chmod(run.c_str(), c.runtime_mode);
        env_assign("XDG_RUNTIME_DIR", run.c_str());
        if (c.runtime_blocked) {
            // Makes the second choice unusable in the same way as the first, so the search has to
            // go on or give up.
            fs::create_directory(run + "/qev-tester");
            ::chmod((run + "/qev-tester").c_str(), 0777);
        }
    }
    // Set even when HOME is not, because the refused cases look below this path.
    home_dir = tmp / "home";
    if (c.home) {
        fs::create_directory(home_dir);
        env_assign("HOME", home_dir.c_str());
        if (c.home_of_another)
            qev_sys.lstat = lstat_home_of_another;
    }
    StderrCapture err;
    std::string dir = choose({"./vostrel", prog});
    if (!c.used) {
        EXPECT_EQ(dir, "<none>");
        // The message names the first user directory and its trouble, even if a later place was
        // tried and failed as well.
        EXPECT_EQ(err.text(), c.block == Block::Unsafe
                                  ? qev_test::format(qev_unsafe_user_dir_message, "./vostrel", userdir.c_str())
                                  : qev_test::format(qev_dir_creation_message, "./vostrel", userdir.c_str(), EROFS));
        // After a refusal no user directory is remembered from any of the places tried.
        EXPECT_EQ(qev_user_dir, nullptr);
        EXPECT_FALSE(qev_test::exists(home_dir + "/.cache")) << "nothing made in another's home";
        return;
    }
    std::string used = tmp / c.used;
    // A test for the beginning: rfind from position 0 gives 0 exactly when the path starts with
    // that text.
    EXPECT_EQ(dir.rfind(used + "/cache-", 0), 0u) << dir;
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    ASSERT_NE(qev_user_dir, nullptr);
    // The rest of the program sees the place actually used, not the one first intended.
    EXPECT_EQ(std::string(qev_user_dir), used);
    EXPECT_EQ(mode_of(used) & 07777, 0700u);
    std::string why = c.block == Block::Unsafe ? "it must be a directory owned by you and closed to others"
                                               : "creation failed, errno= " + std::to_string(EROFS);
    // Captured output is compared as a whole, so the move is reported in this one message and
    // nothing else is printed.
    EXPECT_EQ(err.text(), qev_test::format(qev_user_dir_fallback_message, "./vostrel", userdir.c_str(),
                                           why.c_str(), used.c_str()));
    // In the other case the directory was never made, and is_empty would throw for it.
    if (c.block == Block::Unsafe) {
        EXPECT_TRUE(fs::is_empty(userdir)) << "nothing made in the blocked directory";
    }
}

// The runtime directory is tried before ".cache" in the home directory. Being set is not enough:
// with mode 0777, or with an open "qev-tester" already inside, it is passed over and the home
// directory is used. If the home directory belongs to another account, or is not set, nothing is
// left and the start is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    testing::Values(
        FallbackCase{"runtime_directory_first", Block::Unsafe, "run", 0700, true, false, false, "run/qev-tester"},
        FallbackCase{"home_cache_folder", Block::Unsafe, nullptr, 0, true, false, false, "home/.cache/qev-tester"},
        FallbackCase{"runtime_directory_open_to_all", Block::Unsafe, "run", 0777, true, false, false,
                     "home/.cache/qev-tester"},
        FallbackCase{"blocked_in_the_runtime_directory_too", Block::Unsafe, "run", 0700, true, false, true,
                     "home/.cache/qev-tester"},
        FallbackCase{"user_directory_cannot_be_made", Block::CannotBeMade, "run", 0700, false, false, false,
                     "run/qev-tester"},
        FallbackCase{"home_of_another_account", Block::Unsafe, nullptr, 0, true, true, false, nullptr},
        FallbackCase{"nowhere_else", Block::Unsafe, "run", 0700, false, false, true, nullptr},
        FallbackCase{"cannot_be_made_nowhere_else", Block::CannotBeMade, nullptr, 0, false, false, false, nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

// --- a directory given in QEV_GLOBAL_TEMP -------------------------------------------------

// "parent/priv" below the test directory, given as the private directory
// (the parent possibly named through a link): taken, by its real path, only
// when every directory above it is ours or root's and closed to others, and
// it is, when it is there, a real directory of ours that group and others
// cannot write into.
struct GivenCase {
    const char *label;
    mode_t parent_mode;
    Owner parent_owner;
    // Puts the directory at `dir` into the state to be tested; `elsewhere` is a second path for
    // the case that needs one.
    void (*make)(const std::string &dir, const std::string &elsewhere);
    bool via_link;
    bool usable;
};

void nothing_there(const std::string &, const std::string &) {}
// The mode is set afterwards because create_directory is subject to the umask.
void closed_dir(const std::string &dir, const std::string &)
{
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
}
// Others may look inside but not write. This is accepted for a given directory, while the same
// 0755 is refused for the user directory.
void readable_dir(const std::string &dir, const std::string &)
{
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
}
void group_writable_dir(const std::string &dir, const std::string &)
{
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0770);
}
// Gives the directory away for real, which takes root's rights; the test skips this case for other
// users. By contrast, foreign parents are merely faked through lstat.
void another_accounts_dir(const std::string &dir, const std::string &)
{
    closed_dir(dir, "");
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid() + 1, ::getegid()), 0);
}
// The target is ours and closed, so nothing but the link itself can cause the refusal.
void link_to_ours(const std::string &dir, const std::string &elsewhere)
{
    closed_dir(elsewhere, "");
    fs::create_directory_symlink(elsewhere, dir);
}
void plain_file(const std::string &dir, const std::string &) { qev_test::write_file(dir, "x"); }

class GivenDir : public testing::TestWithParam<GivenCase> {};

TEST_P(GivenDir, TakenByItsRealPathOrRefused)
{
    const GivenCase &c = GetParam();
    if (c.make == another_accounts_dir && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory away";
    TempDir tmp;
    std::string parent = tmp / "parent", dir = parent + "/priv", elsewhere = tmp / "elsewhere";
    fs::create_directory(parent);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    c.make(dir, elsewhere);
    std::string given = dir;
    if (c.via_link) {
        fs::create_directory_symlink(parent, tmp / "link");
        // The link replaces the parent, not the directory itself, and a slash is added at the end.
        // The answer must come out as the plain real path all the same.
        given = tmp / "link/priv/";
    }
    TestEnv env{"QEV_TEMP=" + given};
    faked_owners = {{parent, c.parent_owner}};
    qev_sys.lstat = lstat_with_owners;
    StderrCapture err;
    std::string chosen = choose({"./vostrel"});
    // -2 marks that the directory was never opened because the choice had already refused it; it
    // cannot be mistaken for the results 0 and -1 that the opening gives.
    int opened = chosen == "<none>" ? -2 : open_private_dir("./vostrel", chosen.c_str());
    if (!c.usable) {
        EXPECT_EQ(chosen, "<none>");
        // The message shows the path as the user gave it, with the link and the closing slash, not
        // the real path.
        EXPECT_EQ(err.text(), qev_test::format(qev_global_temp_message, "./vostrel", given.c_str()));
        EXPECT_EQ(qev_private_dir_refused, 1);
        // is_directory follows links, so links are excluded first. The check is for directories
        // that existed beforehand: a refused one must be left untouched.
        if (!fs::is_symlink(dir) && fs::is_directory(dir)) {
            EXPECT_TRUE(fs::is_empty(dir));
        }
        return;
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(chosen, dir);
    // The variable is rewritten to the real path, so whoever reads it later does not go through
    // the link again.
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    EXPECT_EQ(opened, 0);
    struct stat held, named;
    ASSERT_EQ(::fstat(qev_private_dir_fd, &held), 0);
    // lstat, so that a link at the name would be seen as a link. Together with the equal device
    // and inode this shows that the held directory is the one at the path.
    ASSERT_EQ(::lstat(dir.c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino);
}

// Missing is fine as long as the parent passes, since the directory is then made on opening. The
// parent is judged by where it really is: through the same kind of link, a closed parent is
// accepted and one with mode 0777 refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GivenDir,
    testing::Values(GivenCase{"missing_in_ours", 0755, Owner::Us, nothing_there, false, true},
                    GivenCase{"closed", 0755, Owner::Us, closed_dir, false, true},
                    GivenCase{"readable_by_others", 0755, Owner::Us, readable_dir, false, true},
                    GivenCase{"in_roots_sticky_directory", 01777, Owner::Root, closed_dir, false, true},
                    GivenCase{"parent_named_through_a_link", 0755, Owner::Us, closed_dir, true, true},
                    GivenCase{"writable_by_group", 0755, Owner::Us, group_writable_dir, false, false},
                    GivenCase{"another_accounts", 0755, Owner::Us, another_accounts_dir, false, false},
                    GivenCase{"a_link", 0755, Owner::Us, link_to_ours, false, false},
                    GivenCase{"a_plain_file", 0755, Owner::Us, plain_file, false, false},
                    GivenCase{"parent_open_to_all", 0777, Owner::Us, nothing_there, false, false},
                    GivenCase{"parent_of_another_account", 0755, Owner::Another, closed_dir, false, false},
                    GivenCase{"parent_through_a_link_to_an_open_one", 0777, Owner::Us, closed_dir, true, false}),
    [](const auto &info) { return std::string(info.param.label); });

// A given directory whose parent is missing is the creation failure it is.
TEST(GivenDirMissingParent, IsACreationFailure)
{
    TempDir tmp;
    std::string given = tmp / "missing/priv";
    TestEnv env{"QEV_TEMP=" + given};
    StderrCapture err;
    EXPECT_EQ(choose({"./vostrel"}), "<none>");
    EXPECT_EQ(err.text(), qev_test::format(qev_dir_creation_message, "./vostrel", given.c_str(), ENOENT));
    // Nothing was found wrong with the path; it just could not be made. The flag keeps the two
    // outcomes apart for the caller, since both return null.
    EXPECT_EQ(qev_private_dir_refused, 0);
    char *real = nullptr;
    // The function underneath returns the error number itself, ENOENT here, and leaves the
    // printing to its caller.
    EXPECT_EQ(settle_given_dir("x", given.c_str(), &real), ENOENT);
}

// --- the private directory as held ------------------------------------------------------

// The shared directory is made and opened where it was named, and a start
// goes on only while its path still leads there.
TEST_F(PrivateDir, HeldWhileItsPathLeadsToIt)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    std::string dir = choose({prog});
    // The choice only named the shared directory; this call makes it and keeps it open, which the
    // checks below rely on.
    ASSERT_EQ(open_private_dir("./vostrel", dir.c_str()), 0);
    EXPECT_EQ(mode_of(dir) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(mode_of(dir)));
    EXPECT_EQ(private_dir_still_held("./vostrel", dir.c_str()), 0);

    // Moved away and a link to another directory put at its name.
    std::string elsewhere = tmp / "elsewhere";
    fs::create_directory(elsewhere);
    // The open descriptor follows the directory to its new name, while the path now leads to the
    // link made next. The comparison of the two is what has to fail.
    fs::rename(dir, dir + "-moved");
    fs::create_directory_symlink(elsewhere, dir);
    StderrCapture err;
    EXPECT_EQ(private_dir_still_held("./vostrel", dir.c_str()), -1);
    EXPECT_EQ(err.text(), qev_test::format(qev_moved_private_dir_message, "./vostrel", dir.c_str()));

    // Opened again, the name is refused: it is a link now.
    StderrCapture again;
    // A different message from the one before: what is reported now is the state of the name, not
    // the loss of a held directory.
    EXPECT_EQ(open_private_dir("./vostrel", dir.c_str()), -1);
    EXPECT_EQ(again.text(), qev_test::format(qev_unsafe_private_dir_message, "./vostrel", dir.c_str()));
    // Neither the check nor the second opening went through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A shared directory that a removal took away between its naming and its
// opening is made afresh, and the new one is held.
TEST_F(PrivateDir, OpenedAgainAfterARemoval)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    std::string dir = choose({prog});
    ASSERT_EQ(open_private_dir("./vostrel", dir.c_str()), 0);
    // To the program a rename looks like a removal: the name is free, while the directory opened
    // before still exists elsewhere.
    fs::rename(dir, userdir + "/gone-1-cache");
    ASSERT_EQ(open_private_dir("./vostrel", dir.c_str()), 0);
    // Succeeds only if the second opening replaced the held descriptor. The first one belongs to
    // the directory that was moved away and would no longer match the path.
    EXPECT_EQ(private_dir_still_held("./vostrel", dir.c_str()), 0);
}

} // namespace
