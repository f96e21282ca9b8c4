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
#include <vector>

using qev_test::StderrCapture;
using qev_test::TempDir;
using qev_test::TestEnv;

namespace fs = std::filesystem;

namespace {

constexpr pid_t fixed_pid = 4711;
pid_t fixed_getpid() { return fixed_pid; }

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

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
    name.resize(41, '\0');
    return loader + name + "CACHE" + be32(41 + 5) + "\nQEV.pm\n";
}

// choose_private_dir over the given arguments; "<none>" for nothing.
std::string choose(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *dir = choose_private_dir(argv.data());
    return dir ? dir : "<none>";
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// --- the cache trailer --------------------------------------------------------

struct TrailerCase {
    const char *label;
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
    char out[42];
    int found = read_cache_name(fd, out);
    ::close(fd);
    EXPECT_EQ(found, c.name ? 1 : 0);
    if (c.name) {
        EXPECT_EQ(std::string(out), *c.name);
    }
}

const std::string forty_hex = "0123456789abcdef0123456789abcdef01234567";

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

// --- choosing -------------------------------------------------------------------

class PrivateDir : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(base);
        qev_test::write_file(prog, packed("loader", "build-7"), 0755);
    }
    TempDir tmp;
    std::string base = tmp / "base";
    std::string prog = tmp / "prog";
    std::string userdir = base + "/qev-tester";
};

TEST_F(PrivateDir, TrailerNamesTheSharedDirectory)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "PATH=/usr/bin"};
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    std::string dir = choose({prog});
    EXPECT_EQ(dir, userdir + "/cache-build-7");
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), prog);
    EXPECT_EQ(TestEnv::get("PATH"), "/usr/bin");
    EXPECT_EQ(TestEnv::get("LD_LIBRARY_PATH"), std::nullopt);
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), std::nullopt);
    EXPECT_EQ(mode_of(userdir) & 07777, 0700u);
    EXPECT_FALSE(qev_test::exists(dir)) << "the shared directory is made by the caller";

    // The same build gives the same directory every time.
    qev_clean_cache = -1;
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
        qev_test::write_file(prog, bytes, 0755);
        TestEnv env{"TMPDIR=" + base, "USER=tester"};
        std::string dir = choose({prog});
        EXPECT_EQ(dir, userdir + "/cache-" + qev_test::sha1sum_of(prog));
        EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    }
}

TEST_F(PrivateDir, GivenDirectoryIsTakenAsItIs)
{
    TestEnv env{"QEV_TEMP=/given/dir", "TMPDIR=" + base, "USER=tester", "PATH=/usr/bin"};
    EXPECT_EQ(choose({prog}), "/given/dir");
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
    const char *const vars[] = {"PATH",       "LD_LIBRARY_PATH",   "LIBPATH",
                                "LIBRARY_PATH", "DYLD_LIBRARY_PATH", "SHLIB_PATH"};
    struct State {
        const char *label;
        std::optional<std::string> value;
    };
    const State states[] = {{"unset", std::nullopt}, {"empty", ""}, {"set", "/opt/a:/opt/b"}};
    // How the directory is settled: by the variable given, if any.
    struct Settle {
        const char *label;
        const char *name, *value;
        std::string dir;
    };
    const Settle settles[] = {{"shared", nullptr, nullptr, userdir + "/cache-build-7"},
                              {"per_process", "QEV_CLEAN", "1", userdir + "/temp-4711"},
                              {"given", "QEV_TEMP", "/given/dir", "/given/dir"}};
    qev_sys.getpid = fixed_getpid;
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    for (const State &state : states) {
        for (const Settle &settle : settles) {
            SCOPED_TRACE(std::string(state.label) + ", " + settle.label);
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
            fs::remove_all(userdir);
        }
    }
}

TEST_F(PrivateDir, EmptyGivenDirectoryIsNoChoice)
{
    TestEnv env{"QEV_TEMP=", "TMPDIR=" + base, "USER=tester"};
    EXPECT_EQ(choose({prog}), userdir + "/cache-build-7");
}

// Per-process directories: "temp-<pid>", then "-1", "-2" on a clash.
class PerProcess : public PrivateDir, public testing::WithParamInterface<int> {};

TEST_P(PerProcess, NamesFollowTheCounter)
{
    int clashes = GetParam();
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=yes"};
    qev_sys.getpid = fixed_getpid;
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
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), "1");
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    EXPECT_EQ(qev_clean_cache, 1);
}

INSTANTIATE_TEST_SUITE_P(Clashes, PerProcess, testing::Values(0, 1, 2));

TEST_F(PrivateDir, UnreadableProgramTurnsTheAnswerToClean)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.getpid = fixed_getpid;
    ASSERT_EQ(clean_requested(), 0);
    EXPECT_EQ(choose({tmp / "missing"}), userdir + "/temp-4711");
    EXPECT_EQ(clean_requested(), 1);
    EXPECT_EQ(TestEnv::get("QEV_CLEAN"), "1");
}

TEST_F(PrivateDir, ReadErrorWhileHashingTurnsToPerProcess)
{
    qev_test::write_file(prog, qev_test::pseudo_random_bytes(100000), 0755);
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    qev_sys.getpid = fixed_getpid;
    static int reads;
    reads = 0;
    qev_sys.read = [](int fd, void *buf, size_t len) -> ssize_t {
        if (len == 32768 && ++reads == 2) {
            qev_set_errno(EIO);
            return -1;
        }
        return ::read(fd, buf, len);
    };
    EXPECT_EQ(choose({prog}), userdir + "/temp-4711");
    EXPECT_EQ(reads, 2);
}

TEST_F(PrivateDir, OtherCreationFailureKeepsTheName)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=1"};
    qev_sys.getpid = fixed_getpid;
    qev_sys.mkdir = [](const char *path, mode_t mode) {
        if (std::strstr(path, "/temp-")) {
            qev_set_errno(EACCES);
            return -1;
        }
        return ::mkdir(path, mode);
    };
    std::string dir = choose({prog});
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

std::string refused_dir;

TEST_P(BaseDir, FirstWritableCandidate)
{
    const BaseCase &c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "a");
    fs::create_directory(tmp / "b");
    qev_test::write_file(tmp / "file", "x");
    qev_test::write_file(tmp / "prog", packed("", "p"));
    TestEnv env{"USER=tester"};
    for (const std::string &e : c.env) {
        std::string s = replace_all(e, "$T", tmp.path());
        size_t eq = s.find('=');
        env_assign(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str());
    }
    refused_dir = replace_all(c.refused, "$T", tmp.path());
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

std::vector<std::string> stat_log;
int logging_failing_stat(const char *path, struct stat *)
{
    stat_log.emplace_back(path);
    qev_set_errno(ENOENT);
    return -1;
}

TEST(BaseDirFallback, CandidatesInOrderThenNothing)
{
    TestEnv env{"QEV_TMPDIR=/q", "TMPDIR=/t", "TEMPDIR=/td", "TEMP=/te", "TMP=/tm", "USER=u"};
    qev_sys.stat = logging_failing_stat;
    stat_log.clear();
    StderrCapture err;
    char prog[] = "prog";
    char *argv[] = {prog, nullptr};
    EXPECT_EQ(choose_private_dir(argv), nullptr);
    EXPECT_EQ(err.text(), qev_test::format(qev_no_base_dir_message, "prog"));
    EXPECT_EQ(stat_log, (std::vector<std::string>{"/q", "/t", "/td", "/te", "/tm", "/tmp", "."}));
}

int stat_without_tmp(const char *path, struct stat *st)
{
    if (std::strcmp(path, "/tmp") == 0) {
        qev_set_errno(ENOENT);
        return -1;
    }
    return ::stat(path, st);
}

TEST(BaseDirFallback, CurrentDirectoryLast)
{
    TempDir tmp;
    qev_test::write_file(tmp / "prog", packed("", "p"));
    std::string cwd = fs::current_path();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    {
        TestEnv env{"USER=tester"};
        qev_sys.stat = stat_without_tmp;
        EXPECT_EQ(choose({tmp / "prog"}), "./qev-tester/cache-p");
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "qev-tester"));
}

// --- user name ----------------------------------------------------------------------

struct UserCase {
    const char *label;
    std::optional<std::string> user;
    std::optional<std::string> username;
    std::optional<std::string> login; // of the effective user; nullopt: no account entry
    const char *name;
};

// The account lookup of the test: `login_name` for any id, which is kept.
std::optional<std::string> login_name;
std::vector<uid_t> looked_up;
struct passwd *fake_getpwuid(uid_t uid)
{
    static struct passwd entry;
    static std::string name;
    looked_up.push_back(uid);
    if (!login_name)
        return nullptr;
    name = *login_name;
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

uid_t other_euid() { return ::geteuid() + 1; }

TEST_P(HostileUserDir, IsRefusedWithAMessage)
{
    TestEnv env{"TMPDIR=" + base, "USER=tester", "QEV_CLEAN=1"};
    std::string target = tmp / "target";
    fs::create_directory(target);
    switch (GetParam()) {
    case Hostile::SymbolicLink:
        ::chmod(target.c_str(), 0700);
        fs::create_directory_symlink(target, userdir);
        break;
    case Hostile::OpenMode:
        fs::create_directory(userdir);
        ::chmod(userdir.c_str(), 0755);
        break;
    case Hostile::OtherOwner:
        qev_sys.geteuid = other_euid;
        break;
    case Hostile::PlainFile:
        qev_test::write_file(userdir, "x");
        break;
    }
    StderrCapture err;
    EXPECT_EQ(choose({"./vostrel", prog}), "<none>");
    EXPECT_EQ(err.text(), qev_test::format(qev_unsafe_user_dir_message, "./vostrel",
                                           userdir.c_str()));
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(target)) << "nothing made through the link";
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
    qev_sys.mkdir = [](const char *, mode_t) {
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
    std::optional<std::string> argv1;
    const char *fingerprint; // cache name, or "temp" for a per-process directory
};

class ArchiveRule : public testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveRule, ChoosesTheFileToFingerprint)
{
    const ArchiveCase &c = GetParam();
    TempDir tmp;
    fs::create_directory(tmp / "bin");
    for (const char *name : {"qevl", "QEVL", "myqevl"})
        qev_test::write_file(tmp / (std::string("bin/") + name), packed("loader", "program"), 0755);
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
    TestEnv env{"TMPDIR=" + tmp.path(), "USER=u", "PATH=/nonexistent:" + (tmp / "bin")};
    qev_sys.readlink = [](const char *, char *, size_t) -> ssize_t { return -1; };
    EXPECT_EQ(choose({"qevl", tmp / "a.qev"}), tmp / "qev-u/cache-archive");
    EXPECT_EQ(TestEnv::get("QEV_PROGNAME"), tmp / "bin/qevl");
    EXPECT_EQ(TestEnv::get("PATH"), "/nonexistent:" + (tmp / "bin"));
}

// --- base directories that another account could rearrange ---------------------------

enum class Owner { Us, Root, Another };

struct BaseRuleCase {
    const char *label;
    mode_t mode;
    Owner owner;
    bool usable;
};

constexpr uid_t test_euid = 1000;
Owner stat_owner;
int stat_with_owner(const char *path, struct stat *st)
{
    int rc = ::stat(path, st);
    st->st_uid = stat_owner == Owner::Us ? test_euid : stat_owner == Owner::Root ? 0 : 2000;
    return rc;
}

class BaseRule : public testing::TestWithParam<BaseRuleCase> {};

TEST_P(BaseRule, OnlyADirectoryNoOtherAccountCanRearrange)
{
    const BaseRuleCase &c = GetParam();
    TempDir tmp;
    std::string dir = tmp / "base";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    TestEnv env;
    stat_owner = c.owner;
    qev_sys.stat = stat_with_owner;
    qev_sys.geteuid = [] { return test_euid; };
    qev_sys.access = [](const char *, int) { return 0; };
    EXPECT_EQ(is_writable_dir(dir.c_str()), c.usable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseRule,
    testing::Values(BaseRuleCase{"ours_private", 0700, Owner::Us, true},
                    BaseRuleCase{"roots_closed", 0755, Owner::Root, true},
                    BaseRuleCase{"roots_sticky_open_to_all", 01777, Owner::Root, true},
                    BaseRuleCase{"ours_sticky_open_to_group", 01770, Owner::Us, true},
                    BaseRuleCase{"open_to_all_without_sticky_bit", 0777, Owner::Root, false},
                    BaseRuleCase{"open_to_others_only", 0703, Owner::Us, false},
                    BaseRuleCase{"open_to_group_without_sticky_bit", 0770, Owner::Us, false},
                    // Its owner may rename what is in it, sticky bit or not.
                    BaseRuleCase{"another_accounts_closed", 0755, Owner::Another, false},
                    BaseRuleCase{"another_accounts_sticky", 01777, Owner::Another, false}),
    [](const auto &info) { return std::string(info.param.label); });

// The first candidate is open to all without the sticky bit: the next
// one holds the user directory, and nothing is made in the open one.
TEST(BaseRuleChoice, OpenCandidateIsPassedOver)
{
    TempDir tmp;
    fs::create_directory(tmp / "open");
    fs::create_directory(tmp / "good");
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
    qev_test::write_file(tmp / "prog", packed("", "p"));
    TestEnv env{"USER=tester", "TMPDIR=" + (tmp / "open"), "TEMP=" + (tmp / "good")};
    EXPECT_EQ(choose({tmp / "prog"}), tmp / "good/qev-tester/cache-p");
    EXPECT_TRUE(fs::is_empty(tmp / "open"));
}

// --- a user name that names another account -----------------------------------------

enum class Named { NoAccount, Ours, Another };

struct AccountCase {
    const char *label;
    std::optional<std::string> user;
    std::optional<std::string> username;
    Named named; // what the account lookup says of the name given
    std::optional<std::string> login;
    const char *name;
};

Named named_as;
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
    named_as = c.named;
    login_name = c.login;
    qev_sys.getpwnam = fake_getpwnam;
    qev_sys.getpwuid = fake_getpwuid;
    EXPECT_EQ(choose({tmp / "prog"}), tmp / (std::string("qev-") + c.name + "/cache-p"));
    size_t user_dirs = 0;
    for (const auto &e : fs::directory_iterator(tmp.path()))
        user_dirs += e.path().filename().string().rfind("qev-", 0) == 0;
    EXPECT_EQ(user_dirs, 1u) << "no directory for the other account";
}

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
        std::string name = line.substr(0, line.find(':'));
        const struct passwd *system = ::getpwnam(name.c_str());
        if (name.empty() || !system)
            continue;
        uid_t uid = system->pw_uid;
        accounts++;
        const struct passwd *ours = qev_sys.getpwnam(name.c_str());
        ASSERT_NE(ours, nullptr) << name;
        EXPECT_EQ(ours->pw_uid, uid) << name;
        EXPECT_STREQ(ours->pw_name, name.c_str());
        for (const std::string &part : {name.substr(0, name.size() - 1), name + "x"})
            if (!::getpwnam(part.c_str())) {
                EXPECT_EQ(qev_sys.getpwnam(part.c_str()), nullptr) << part;
            }
        const struct passwd *by_id = qev_sys.getpwuid(uid);
        ASSERT_NE(by_id, nullptr) << uid;
        EXPECT_EQ(by_id->pw_uid, uid);
    }
    EXPECT_GT(accounts, 0);
    EXPECT_EQ(qev_sys.getpwnam(""), nullptr);
}

// --- a user directory that others have blocked -----------------------------------------

enum class Block { Unsafe, CannotBeMade };

struct FallbackCase {
    const char *label;
    Block block;
    const char *runtime_dir; // XDG_RUNTIME_DIR below the test directory, or nullptr
    mode_t runtime_mode;
    bool home;               // HOME set to a directory of ours
    bool home_of_another;    // ... that another account owns
    bool runtime_blocked;    // qev-tester in the runtime directory open to all
    const char *used;        // below the test directory; nullptr: refused
};

std::string home_dir;
int stat_home_of_another(const char *path, struct stat *st)
{
    int rc = ::stat(path, st);
    if (rc == 0 && path == home_dir)
        st->st_uid = ::geteuid() + 1;
    return rc;
}

std::string unmakeable;
int mkdir_fails_for_one(const char *path, mode_t mode)
{
    if (path == unmakeable) {
        qev_set_errno(EROFS);
        return -1;
    }
    return ::mkdir(path, mode);
}

class Fallback : public PrivateDir, public testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, ElsewhereWithOneLineOrRefused)
{
    const FallbackCase &c = GetParam();
    TestEnv env{"TMPDIR=" + base, "USER=tester"};
    if (c.block == Block::Unsafe) {
        fs::create_directory(userdir);
        ::chmod(userdir.c_str(), 0755);
    } else {
        unmakeable = userdir;
        qev_sys.mkdir = mkdir_fails_for_one;
    }
    if (c.runtime_dir) {
        std::string run = tmp / c.runtime_dir;
        fs::create_directory(run);
        ::chmod(run.c_str(), c.runtime_mode);
        env_assign("XDG_RUNTIME_DIR", run.c_str());
        if (c.runtime_blocked) {
            fs::create_directory(run + "/qev-tester");
            ::chmod((run + "/qev-tester").c_str(), 0777);
        }
    }
    home_dir = tmp / "home";
    if (c.home) {
        fs::create_directory(home_dir);
        env_assign("HOME", home_dir.c_str());
        if (c.home_of_another)
            qev_sys.stat = stat_home_of_another;
    }
    StderrCapture err;
    std::string dir = choose({"./vostrel", prog});
    if (!c.used) {
        EXPECT_EQ(dir, "<none>");
        EXPECT_EQ(err.text(), c.block == Block::Unsafe
                                  ? qev_test::format(qev_unsafe_user_dir_message, "./vostrel", userdir.c_str())
                                  : qev_test::format(qev_dir_creation_message, "./vostrel", userdir.c_str(), EROFS));
        EXPECT_EQ(qev_user_dir, nullptr);
        EXPECT_FALSE(qev_test::exists(home_dir + "/.cache")) << "nothing made in another's home";
        return;
    }
    std::string used = tmp / c.used;
    EXPECT_EQ(dir.rfind(used + "/cache-", 0), 0u) << dir;
    EXPECT_EQ(TestEnv::get("QEV_TEMP"), dir);
    ASSERT_NE(qev_user_dir, nullptr);
    EXPECT_EQ(std::string(qev_user_dir), used);
    EXPECT_EQ(mode_of(used) & 07777, 0700u);
    std::string why = c.block == Block::Unsafe ? "it must be a directory owned by you and closed to others"
                                               : "creation failed, errno= " + std::to_string(EROFS);
    EXPECT_EQ(err.text(), qev_test::format(qev_user_dir_fallback_message, "./vostrel", userdir.c_str(),
                                           why.c_str(), used.c_str()));
    if (c.block == Block::Unsafe) {
        EXPECT_TRUE(fs::is_empty(userdir)) << "nothing made in the blocked directory";
    }
}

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

// --- what killed runs left behind ---------------------------------------------------------

std::vector<std::pair<pid_t, int>> kill_calls;
int fake_kill(pid_t pid, int sig)
{
    kill_calls.emplace_back(pid, sig);
    // 100, 400 and 500: gone; 300: another account's; the rest: alive.
    if (pid == 100 || pid == 400 || pid == 500) {
        qev_set_errno(ESRCH);
        return -1;
    }
    if (pid == 300) {
        qev_set_errno(EPERM);
        return -1;
    }
    return 0;
}

TEST(SweepDeadRuns, RemovesOnlyTheDirectoriesOfEndedProcesses)
{
    TempDir tmp;
    std::string userdir = tmp / "qev-tester";
    std::string outside = tmp / "outside";
    fs::create_directory(outside);
    qev_test::write_file(outside + "/keep", "x");
    const std::vector<std::pair<std::string, bool>> entries = {
        {"temp-100", false},   {"temp-100-2", false},  {"temp-200", true},  {"temp-300", true},
        {"temp-400", true},    {"temp-0", true},       {"temp-", true},     {"temp-100x", true},
        {"temp-100-", true},   {"temp--100", true},    {"cache-100", true}, {"temp-99999999999", true},
    };
    fs::create_directory(userdir);
    for (const auto &[name, stays] : entries) {
        fs::create_directories(userdir + "/" + name + "/inc/lib");
        qev_test::write_file(userdir + "/" + name + "/inc/lib/M.pm", "1;");
        qev_test::write_file(userdir + "/" + name + "/libperl.so", "elf");
    }
    fs::create_directory_symlink(outside, userdir + "/temp-500");

    TestEnv env;
    kill_calls.clear();
    qev_sys.kill = fake_kill;
    sweep_dead_runs(userdir.c_str(), (userdir + "/temp-400").c_str());

    for (const auto &[name, stays] : entries)
        EXPECT_EQ(qev_test::exists(userdir + "/" + name), stays) << name;
    EXPECT_EQ(qev_test::read_file(outside + "/keep"), "x") << "nothing removed through a link";
    for (const auto &[pid, sig] : kill_calls)
        EXPECT_EQ(sig, 0) << pid;
}

TEST(SweepDeadRuns, NothingWithoutAUserDirectory)
{
    TestEnv env;
    kill_calls.clear();
    qev_sys.kill = fake_kill;
    sweep_dead_runs(nullptr, nullptr);
    sweep_dead_runs("/nonexistent/qev-x", nullptr);
    EXPECT_TRUE(kill_calls.empty());
}

} // namespace
