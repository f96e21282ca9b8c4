// The test launcher end to end, run as a process with a controlled
// environment: TMPDIR is a fresh directory of each test, USER (unless a test
// changes it) and PATH are fixed. Its first runtime file is the test child,
// which prints its arguments, directory and QEV_ environment.
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char user_name[] = "tester";
// The signals the launcher handles while it waits for its child.
const int wait_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const char marker[] = "__ENV_QEV_CLEAN__               ";   // the marker and 15 blanks

std::string line(const std::string &name, const std::string &value) { return name + "=<" + value + ">\n"; }

std::string arg_line(size_t i, const std::string &value) { return line("argv[" + std::to_string(i) + "]", value); }

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The value of `name` in the child's output, or "(absent)".
std::string printed(const std::string &out, const std::string &name)
{
    std::string key = "\n" + name + "=<";
    size_t at = ("\n" + out).find(key);
    if (at == std::string::npos)
        return "(absent)";
    size_t from = at + key.size() - 1;
    return out.substr(from, out.find(">\n", from) - from);
}

struct Outcome {
    int status = -1;   // wait status
    std::string out, err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// A started process with its output going to files and, on request, its
// standard input coming from a pipe that the test holds.
struct Proc {
    pid_t pid = -1;
    int stdin_fd = -1;
    std::string out_file, err_file;
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        root = scratch.path();
        tmpdir = root + "/tmp";
        work = root + "/work";
        fs::create_directory(tmpdir);
        fs::create_directory(work);
        userdir = tmpdir + "/qev-" + user_name;
    }

    std::vector<std::string> environment(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> env = {"TMPDIR=" + tmpdir,
                                        // Strings that live until the end are not leaks.
                                        "ASAN_OPTIONS=detect_leaks=0"};
        if (path)
            env.push_back("PATH=" + *path);
        if (!user.empty())
            env.push_back("USER=" + user);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Starts `program` with the signals it handles at their defaults, except
    // those in `ignored`, which it finds ignored (as under nohup, or in a
    // background job of a script).
    Proc start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
               bool stdin_pipe = false, const std::string &program = QEV_TEST_LAUNCHER,
               const std::vector<int> &ignored = {})
    {
        Proc p;
        static int serial;
        ++serial;
        p.out_file = root + "/out." + std::to_string(serial);
        p.err_file = root + "/err." + std::to_string(serial);
        std::vector<std::string> env = environment(extra_env);
        std::vector<char *> argv, envp;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int in[2] = {-1, -1};
        if (stdin_pipe) {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 1, p.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, p.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, work.c_str());

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : wait_signals)
            if (std::find(ignored.begin(), ignored.end(), sig) == ignored.end())
                sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        // An ignored signal stays ignored across exec: ignore it here for
        // the moment of the start.
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        std::vector<struct sigaction> saved(ignored.size());
        for (size_t i = 0; i < ignored.size(); ++i)
            sigaction(ignored[i], &ign, &saved[i]);
        EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
        for (size_t i = 0; i < ignored.size(); ++i)
            sigaction(ignored[i], &saved[i], nullptr);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (stdin_pipe) {
            close(in[0]);
            p.stdin_fd = in[1];
        }
        return p;
    }

    Outcome finish(Proc &p)
    {
        if (p.stdin_fd >= 0)
            close(p.stdin_fd);
        Outcome r;
        while (waitpid(p.pid, &r.status, 0) < 0 && errno == EINTR) {
        }
        r.out = qev_test::read_file(p.out_file);
        r.err = qev_test::read_file(p.err_file);
        return r;
    }

    Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
                const std::string &program = QEV_TEST_LAUNCHER)
    {
        Proc p = start(args, extra_env, false, program);
        return finish(p);
    }

    // Waits up to `limit` for the process to end, without reaping it; false
    // when it is still running then.
    static bool ends_within(const Proc &p, std::chrono::seconds limit)
    {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
        if (fd < 0)
            return false;
        struct pollfd ready = {fd, POLLIN, 0};
        int n;
        do
            n = poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
        while (n < 0 && errno == EINTR);
        close(fd);
        return n == 1;
    }

    // Waits until the child has printed "waiting" (it then reads its input).
    void await_child(const Proc &p)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!has(qev_test::read_file(p.out_file), "waiting\n") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(has(qev_test::read_file(p.out_file), "waiting\n"));
    }

    // The shared per-build directory of the test launcher, after one start.
    std::string cache_dir() const
    {
        std::vector<std::string> found;
        for (const auto &e : fs::directory_iterator(userdir))
            if (e.path().filename().string().rfind("cache-", 0) == 0)
                found.push_back(e.path().string());
        return found.size() == 1 ? found[0] : "(" + std::to_string(found.size()) + " cache directories)";
    }

    qev_test::TempDir scratch;
    std::string root, tmpdir, work, userdir;
    std::string user = user_name;   // empty: no USER variable
    std::optional<std::string> path = "/usr/local/bin:/usr/bin:/bin";   // nullopt: no PATH
};

const std::string launcher_name = fs::path(QEV_TEST_LAUNCHER).filename().string();

// The runtime files of the test launcher and where their bytes come from.
struct RuntimeFile {
    std::string name, source;
};
const RuntimeFile runtime_files[] = {
    {launcher_name, QEV_TEST_CHILD},
    {QEV_LIBPERL_SONAME, QEV_LIBPERL_FILE},
    {QEV_LIBCRYPT_SONAME, QEV_LIBCRYPT_FILE},
};

std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (has(e.path().filename().string(), ".tmp-"))
            names.push_back(e.path().filename().string());
    return names;
}

// The first start runs under a strict umask: the runtime files get their
// mode 0755 all the same (the front-end must be runnable by its name), the
// directories keep 0700.
TEST_F(Launcher, FirstStartWritesTheFilesAndLaterStartsReuseThem)
{
    mode_t umask_before = umask(077);
    Outcome first = run({QEV_TEST_LAUNCHER, "map.out"});
    umask(umask_before);
    ASSERT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_EQ(first.err, "");
    std::string dir = cache_dir();
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(fs::status(userdir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    struct stat before[3];
    for (int i = 0; i < 3; ++i) {
        std::string path = dir + "/" + runtime_files[i].name;
        SCOPED_TRACE(path);
        ASSERT_EQ(lstat(path.c_str(), &before[i]), 0);
        EXPECT_TRUE(S_ISREG(before[i].st_mode));
        EXPECT_EQ(before[i].st_mode & 07777, 0755u);
        EXPECT_EQ(static_cast<uintmax_t>(before[i].st_size), fs::file_size(runtime_files[i].source));
        EXPECT_TRUE(qev_test::read_file(path) == qev_test::read_file(runtime_files[i].source));
    }
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

    // The child ran from the private directory, in the launcher's working
    // directory, with the environment the launcher prepared.
    const std::string &out = first.out;
    EXPECT_EQ(printed(out, "exe"), dir + "/" + launcher_name);
    EXPECT_EQ(printed(out, "cwd"), work);
    EXPECT_EQ(printed(out, "QEV_TEMP"), dir);
    EXPECT_EQ(printed(out, "QEV_PROGNAME"), QEV_TEST_LAUNCHER);
    EXPECT_EQ(printed(out, "QEV_INITIALIZED"), "1");
    // The launcher's process id (its own test is below).
    EXPECT_EQ(printed(out, "QEV_SPAWNED").find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(printed(out, "QEV_CLEAN"), "(absent)");
    EXPECT_EQ(printed(out, "PATH"), "/usr/local/bin:/usr/bin:/bin");

    Outcome second = run({QEV_TEST_LAUNCHER, "map.out"});
    ASSERT_EQ(second.exit_code(), 0) << second.err;
    auto without_launcher_id = [](const std::string &text) {
        std::string key = "QEV_SPAWNED=<";
        size_t at = text.find(key);
        return at == std::string::npos ? text : text.substr(0, at) + text.substr(text.find('\n', at));
    };
    EXPECT_EQ(without_launcher_id(second.out), without_launcher_id(first.out));
    for (int i = 0; i < 3; ++i) {
        struct stat after;
        ASSERT_EQ(lstat((dir + "/" + runtime_files[i].name).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before[i].st_ino) << runtime_files[i].name;
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
    }
}

// The child learns the launcher's process id (a front-end ends itself when
// its parent is no longer that process), and the per-run directories that
// killed runs left in the user directory go; those of live processes stay.
TEST_F(Launcher, ChildLearnsTheLaunchersIdAndLeftoversOfKilledRunsGo)
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    fs::create_directory(userdir);
    fs::permissions(userdir, fs::perms::owner_all);
    std::string alive = "temp-" + std::to_string(getpid());
    for (const std::string &name : {"temp-" + std::to_string(gone), "temp-" + std::to_string(gone) + "-1", alive}) {
        fs::create_directories(userdir + "/" + name + "/inc");
        qev_test::write_file(userdir + "/" + name + "/inc/big", std::string(4096, 'x'));
        // Left by an earlier build (no lock file) and old enough that only
        // the process decides.
        const struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (userdir + "/" + name).c_str(), old, 0), 0);
    }

    Proc p = start({QEV_TEST_LAUNCHER});
    Outcome r = finish(p);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(printed(r.out, "QEV_SPAWNED"), std::to_string(p.pid));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(userdir))
        if (e.path().filename().string().rfind("temp-", 0) == 0)
            names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{alive});
}

// Every argument reaches the child unchanged, both on its command line and
// in the numbered argument variables; argv[0] is the launcher's own.
// The child sees the search-path variables as the launcher was given them,
// unset, empty or set: the private directory goes into none of them, so
// that nothing the program starts finds the front-end by the program's name
// or the program's libraries before its own.
TEST_F(Launcher, SearchPathsReachTheChildAsTheyWere)
{
    const char *const vars[] = {"PATH",         "LD_LIBRARY_PATH",   "LIBPATH",
                                "LIBRARY_PATH", "DYLD_LIBRARY_PATH", "SHLIB_PATH"};
    const std::optional<std::string> values[] = {std::nullopt, "", "/opt/a:/opt/b"};
    for (const std::optional<std::string> &value : values) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        path = value;
        std::vector<std::string> extra;
        if (value)
            for (const char *var : vars)
                if (std::strcmp(var, "PATH") != 0)
                    extra.push_back(std::string(var) + "=" + *value);
        Outcome r = run({QEV_TEST_LAUNCHER}, extra);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        for (const char *var : vars)
            EXPECT_EQ(printed(r.out, var), value ? *value : "(absent)") << var;
    }
}

TEST_F(Launcher, ArgumentsReachTheChildUnchanged)
{
    const std::vector<std::vector<std::string>> cases = {
        {"vostrel"},
        {QEV_TEST_LAUNCHER, "a b", "\"quoted\"", "'single'", "", "=starts with equals", "back\\slash", "tab\there",
         "new\nline", "\xc3\xbc\xff", "--qev-options", "  "},
    };
    for (const auto &args : cases) {
        Outcome r = run(args);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        std::string expected_args;
        for (size_t i = 0; i < args.size(); ++i)
            expected_args += arg_line(i, args[i]);
        EXPECT_EQ(r.out.substr(0, expected_args.size()), expected_args);
        EXPECT_EQ(printed(r.out, "QEV_ARGC"), std::to_string(args.size()));
        for (size_t i = 0; i < args.size(); ++i)
            EXPECT_TRUE(has(r.out, line("QEV_ARGV_" + std::to_string(i), args[i]))) << i;
        EXPECT_EQ(printed(r.out, "QEV_ARGV_" + std::to_string(args.size())), "(absent)");
    }
}

TEST_F(Launcher, InheritedArgumentVariables)
{
    Outcome r = run({QEV_TEST_LAUNCHER, "one"},
                {"QEV_ARGV_0=old0", "QEV_ARGV_1=old1", "QEV_ARGV_5=kept", "QEV_ARGC=9"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(printed(r.out, "QEV_ARGC"), "2");
    EXPECT_EQ(printed(r.out, "QEV_ARGV_0"), QEV_TEST_LAUNCHER);
    EXPECT_EQ(printed(r.out, "QEV_ARGV_1"), "one");
    EXPECT_EQ(printed(r.out, "QEV_ARGV_5"), "kept");
    EXPECT_FALSE(has(r.out, "old"));
}

// Started through a link named "perl" that leads to it (the program's own
// perl), the launcher has its child run as perl: the command line is not
// published, perl's own variables stay, and QEV_AS_PERL asks for it. Under
// another name it runs as itself, whatever the environment holds.
TEST_F(Launcher, StartThroughItsOwnPerlRunsTheChildAsPerl)
{
    fs::create_symlink(QEV_TEST_LAUNCHER, work + "/perl");
    fs::create_symlink(QEV_TEST_LAUNCHER, work + "/tool");
    const std::vector<std::string> perl_env = {"PERL5LIB=/lib5", "PERLLIB=/lib", "PERL5OPT==w",
                                               "PERLIO=:raw", "QEV_AS_PERL=1"};
    for (const char *name : {"perl", "tool"}) {
        SCOPED_TRACE(name);
        const bool as_perl = std::strcmp(name, "perl") == 0;
        const std::string program = work + "/" + name;
        Outcome r = run({program, "-e", "exit 3"}, perl_env, program);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        const std::string args = arg_line(0, program) + arg_line(1, "-e") + arg_line(2, "exit 3");
        EXPECT_EQ(r.out.substr(0, args.size()), args);
        EXPECT_EQ(printed(r.out, "QEV_AS_PERL"), as_perl ? "1" : "(absent)");
        EXPECT_EQ(printed(r.out, "QEV_ARGC"), as_perl ? "(absent)" : "3");
        EXPECT_EQ(printed(r.out, "PERL5LIB"), as_perl ? "/lib5" : "(absent)");
        EXPECT_EQ(printed(r.out, "PERLLIB"), as_perl ? "/lib" : "(absent)");
        EXPECT_EQ(printed(r.out, "PERL5OPT"), as_perl ? "=w" : "(absent)");
        EXPECT_EQ(printed(r.out, "PERLIO"), as_perl ? ":raw" : "(absent)");
        EXPECT_EQ(printed(r.out, "QEV_PROGNAME"), QEV_TEST_LAUNCHER);
    }
}

class LauncherStatus : public Launcher, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherStatus, ChildStatusBecomesTheLaunchers)
{
    Outcome r = run({QEV_TEST_LAUNCHER}, {"QEV_TEST_EXIT=" + std::to_string(GetParam())});
    EXPECT_EQ(r.exit_code(), GetParam()) << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Statuses, LauncherStatus, ::testing::Values(0, 1, 3, 255));

// A clean start makes a per-process directory and removes it after the
// child, also when the child dies by a signal; the launcher then dies by
// the same signal.
TEST_F(Launcher, CleanStartRemovesItsDirectoryAndPassesOnADeathBySignal)
{
    for (int sig : {0, SIGUSR1, SIGKILL}) {
        SCOPED_TRACE(sig);
        std::vector<std::string> env = {"QEV_GLOBAL_CLEAN=1"};
        if (sig)
            env.push_back("QEV_TEST_RAISE=" + std::to_string(sig));
        Outcome r = run({QEV_TEST_LAUNCHER}, env);
        EXPECT_EQ(r.signal(), sig) << r.err;
        if (!sig) {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
        }
        std::string dir = printed(r.out, "QEV_TEMP");
        EXPECT_EQ(fs::path(dir).parent_path().string(), userdir);
        EXPECT_EQ(fs::path(dir).filename().string().rfind("temp-", 0), 0u) << dir;
        EXPECT_EQ(printed(r.out, "QEV_CLEAN"), "1");
        EXPECT_EQ(printed(r.out, "exe"), dir + "/" + launcher_name);
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(fs::is_directory(userdir));
        EXPECT_TRUE(fs::is_empty(userdir));
    }
}

// While it waits, the launcher ignores SIGINT and SIGQUIT (a terminal sends
// them to the child as well) and passes SIGTERM and SIGHUP on to the child.
// A signal that it found ignored when it was started (under nohup, or in a
// background job of a script) stays ignored, in the launcher and in the
// child; the child gets every other one at its default.
struct SignalCase {
    const char *label;
    std::vector<int> ignored;   // ignored when the launcher is started
    int sig;                    // sent to the launcher while it waits
    int launcher_signal;        // 0: the launcher exits with the child's status
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.label; }

// The signals of `list` as a mask in the form of SigIgn.
unsigned long long mask_of(const std::vector<int> &list)
{
    unsigned long long mask = 0;
    for (int sig : list)
        mask |= 1ULL << (sig - 1);
    return mask;
}

class LauncherSignal : public Launcher, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(LauncherSignal, WhileWaiting)
{
    const SignalCase &c = GetParam();
    Proc p = start({QEV_TEST_LAUNCHER}, {"QEV_TEST_WAIT=1", "QEV_TEST_EXIT=7", "QEV_TEST_SIGNALS=1"}, true,
                   QEV_TEST_LAUNCHER, c.ignored);
    await_child(p);
    std::string ignored = printed(qev_test::read_file(p.out_file), "ignored");
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & mask_of({std::begin(wait_signals), std::end(wait_signals)}),
              mask_of(c.ignored))
        << ignored;

    ASSERT_EQ(kill(p.pid, c.sig), 0);
    // A signal passed on ends the child, and so the launcher, while the
    // child's input is still open: the child cannot end on its own first.
    // (A signal that is ignored is discarded as it is sent.)
    if (c.launcher_signal) {
        EXPECT_TRUE(ends_within(p, std::chrono::seconds(30))) << "the signal was not passed on";
    }
    Outcome r = finish(p);
    EXPECT_EQ(r.signal(), c.launcher_signal) << r.err;
    if (!c.launcher_signal) {
        EXPECT_EQ(r.exit_code(), 7);
    }
}

const std::vector<int> all_wait_signals(std::begin(wait_signals), std::end(wait_signals));

INSTANTIATE_TEST_SUITE_P(
    Signals, LauncherSignal,
    ::testing::Values(SignalCase{"INT", {}, SIGINT, 0}, SignalCase{"QUIT", {}, SIGQUIT, 0},
                      SignalCase{"TERM", {}, SIGTERM, SIGTERM}, SignalCase{"HUP", {}, SIGHUP, SIGHUP},
                      SignalCase{"HUP_UnderNohup", {SIGHUP}, SIGHUP, 0},
                      SignalCase{"TERM_UnderNohup", {SIGHUP}, SIGTERM, SIGTERM},
                      SignalCase{"TERM_InABackgroundJob", {SIGINT, SIGQUIT}, SIGTERM, SIGTERM},
                      SignalCase{"TERM_AllIgnored", all_wait_signals, SIGTERM, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// The passing on itself, in this process: a signal that arrives before the
// child is known reaches it as soon as it is, and none is passed on once the
// child has ended (its id may be another process's as soon as it is reaped).
struct Kill {
    pid_t pid;
    int sig;
    bool operator==(const Kill &) const = default;
};
Kill kills[8];
volatile sig_atomic_t kill_count;

int recording_kill(pid_t pid, int sig)
{
    if (kill_count < static_cast<sig_atomic_t>(std::size(kills)))
        kills[kill_count] = {pid, sig};
    kill_count = kill_count + 1;
    return ::kill(pid, sig);
}

std::vector<Kill> recorded_kills()
{
    int n = kill_count;
    return std::vector<Kill>(kills, kills + std::min(n, static_cast<int>(std::size(kills))));
}

class LauncherSignalPassing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Whoever started the tests may have left a signal ignored.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (size_t i = 0; i < std::size(wait_signals); ++i)
            sigaction(wait_signals[i], &dfl, &saved[i]);
        kill_count = 0;
        qev_sys.kill = recording_kill;
        qev_wait_signals_begin();
    }
    void TearDown() override
    {
        qev_wait_signals_restore();
        for (size_t i = 0; i < std::size(wait_signals); ++i)
            sigaction(wait_signals[i], &saved[i], nullptr);
    }

    pid_t start_sleeper()
    {
        pid_t pid = 0;
        char name[] = "sleep", seconds[] = "60";
        char *argv[] = {name, seconds, nullptr};
        EXPECT_EQ(qev_sys.spawn(&pid, "/bin/sleep", argv, environ), 0);
        return pid;
    }

    SysOverride guard;
    struct sigaction saved[std::size(wait_signals)];
};

TEST_F(LauncherSignalPassing, EarlySignalReachesTheChildOnceItIsKnown)
{
    raise(SIGTERM);
    EXPECT_EQ(recorded_kills(), std::vector<Kill>{});
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    qev_wait_signals_child(pid);
    int status = 0;
    ASSERT_EQ(qev_wait_child(pid, &status), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(recorded_kills(), (std::vector<Kill>{{pid, SIGTERM}}));
}

TEST_F(LauncherSignalPassing, NothingIsPassedOnOnceTheChildHasEnded)
{
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    qev_wait_signals_child(pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // One signal arrives while the ended child is being reaped, one after.
    qev_sys.waitpid = [](pid_t p, int *st, int options) {
        raise(SIGTERM);
        return ::waitpid(p, st, options);
    };
    int status = 0;
    ASSERT_EQ(qev_wait_child(pid, &status), 0);
    raise(SIGHUP);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(recorded_kills(), std::vector<Kill>{});
}

// A user directory that others could use against us is refused before
// anything is written into it or run from it.
struct Hostile {
    const char *label;
    void (*make)(const std::string &userdir, const std::string &elsewhere);
    bool needs_root;
};

class LauncherHostileUserDir : public Launcher, public ::testing::WithParamInterface<Hostile> {};

TEST_P(LauncherHostileUserDir, IsRefused)
{
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory away";
    std::string elsewhere = root + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    GetParam().make(userdir, elsewhere);

    Outcome r = run({QEV_TEST_LAUNCHER, "x"});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.out, "");   // the child did not run
    EXPECT_EQ(r.err.rfind(std::string(QEV_TEST_LAUNCHER) + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, userdir)) << r.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!fs::is_symlink(userdir)) {
        EXPECT_TRUE(fs::is_empty(userdir));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherHostileUserDir,
    ::testing::Values(Hostile{"Symlink", [](const std::string &u, const std::string &e) { fs::create_directory_symlink(e, u); },
                              false},
                      Hostile{"OpenToAll",
                              [](const std::string &u, const std::string &) {
                                  fs::create_directory(u);
                                  fs::permissions(u, fs::perms::all);
                              },
                              false},
                      Hostile{"OpenToGroup",
                              [](const std::string &u, const std::string &) {
                                  fs::create_directory(u);
                                  fs::permissions(u, fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec);
                              },
                              false},
                      Hostile{"OwnedBySomeoneElse",
                              [](const std::string &u, const std::string &) {
                                  fs::create_directory(u);
                                  fs::permissions(u, fs::perms::owner_all);
                                  ASSERT_EQ(chown(u.c_str(), 65534, 65534), 0);
                              },
                              true}),
    [](const auto &info) { return std::string(info.param.label); });

// What a later start finds in place of a runtime file, and what it does.
struct Damage {
    const char *label;
    void (*make)(const std::string &path, const std::string &root);
    bool replaced;
};

class LauncherDamagedFile : public Launcher, public ::testing::WithParamInterface<Damage> {};

TEST_P(LauncherDamagedFile, IsReplacedWholeOrKept)
{
    ASSERT_EQ(run({QEV_TEST_LAUNCHER}).exit_code(), 0);
    std::string dir = cache_dir();
    std::string path = dir + "/" + QEV_LIBPERL_SONAME;
    GetParam().make(path, root);
    std::string before = qev_test::read_file(path);

    Outcome r = run({QEV_TEST_LAUNCHER});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_TRUE(qev_test::read_file(path) == (GetParam().replaced ? qev_test::read_file(QEV_LIBPERL_FILE) : before));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherDamagedFile,
    ::testing::Values(
        // Left short by an interrupted start of an older build.
        Damage{"Short", [](const std::string &p, const std::string &) { fs::resize_file(p, 1000); }, true},
        Damage{"Removed", [](const std::string &p, const std::string &) { fs::remove(p); }, true},
        Damage{"Symlink",
               [](const std::string &p, const std::string &root) {
                   fs::copy_file(p, root + "/copy");
                   fs::remove(p);
                   fs::create_symlink(root + "/copy", p);
               },
               true},
        // The size is all that is compared.
        Damage{"SameSizeOtherBytes",
               [](const std::string &p, const std::string &) {
                   std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                   f.seekp(100);
                   f.write("XXXX", 4);
               },
               false}),
    [](const auto &info) { return std::string(info.param.label); });

// A start killed while writing leaves at most a temporary file, which a
// later start ignores.
TEST_F(Launcher, LeftoverTemporaryFileIsIgnored)
{
    ASSERT_EQ(run({QEV_TEST_LAUNCHER}).exit_code(), 0);
    std::string dir = cache_dir();
    fs::remove(dir + "/" + launcher_name);
    std::string stale = dir + "/.tmp-1-1";
    qev_test::write_file(stale, "partial");
    Outcome r = run({QEV_TEST_LAUNCHER, "again"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(has(r.out, arg_line(1, "again")));
    EXPECT_EQ(qev_test::read_file(stale), "partial");
}

TEST_F(Launcher, TenStartsAtOnceOnAnEmptyCacheAllSucceed)
{
    std::vector<Proc> procs;
    for (int i = 0; i < 10; ++i)
        procs.push_back(start({QEV_TEST_LAUNCHER, "n" + std::to_string(i)}));
    for (int i = 0; i < 10; ++i) {
        Outcome r = finish(procs[i]);
        EXPECT_EQ(r.exit_code(), 0) << i << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has(r.out, arg_line(1, "n" + std::to_string(i)))) << r.out;
    }
    std::string dir = cache_dir();
    for (const RuntimeFile &f : runtime_files)
        EXPECT_TRUE(qev_test::read_file(dir + "/" + f.name) == qev_test::read_file(f.source)) << f.name;
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

TEST_F(Launcher, PrivateDirectoryThatCannotBeCreated)
{
    std::string dir = root + "/missing/private";
    Outcome r = run({"vostrel"}, {"QEV_GLOBAL_TEMP=" + dir});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, "vostrel: creation of private cache subdirectory " + dir + " failed (errno= 2)\n");
    EXPECT_EQ(r.out, "");
}

// A user directory that cannot be made (here its name is too long) is
// reported as the creation failure it is, not as an unsafe directory.
TEST_F(Launcher, UserDirectoryThatCannotBeCreated)
{
    user = std::string(300, 'u');
    Outcome r = run({"vostrel"});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, "vostrel: creation of private cache subdirectory " + tmpdir + "/qev-" + user +
                         " failed (errno= " + std::to_string(ENAMETOOLONG) + ")\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(tmpdir));
}

// Without USER and USERNAME the login name of the effective user names the
// user directory (the launcher is linked statically: the account lookup
// works there too).
TEST_F(Launcher, WithoutUserVariablesTheLoginNameIsTaken)
{
    const struct passwd *account = getpwuid(geteuid());
    if (!account)
        GTEST_SKIP() << "the effective user has no account entry";
    std::string login = account->pw_name;
    for (char &c : login)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            c = '_';
    user.clear();
    Outcome r = run({QEV_TEST_LAUNCHER});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(fs::path(printed(r.out, "QEV_TEMP")).parent_path().string(), tmpdir + "/qev-" + login);
}

TEST_F(Launcher, RuntimeFileThatCannotBeCreated)
{
    // A directory where the front-end should be.
    ASSERT_EQ(run({QEV_TEST_LAUNCHER}).exit_code(), 0);
    std::string child = cache_dir() + "/" + launcher_name;
    fs::remove(child);
    fs::create_directory(child);
    Outcome r = run({QEV_TEST_LAUNCHER});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, std::string(QEV_TEST_LAUNCHER) + ": creation of " + child + " failed (errno=" +
                         std::to_string(EISDIR) + ")\n");
    EXPECT_EQ(r.out, "");
}

// A child that cannot be started: status 255 and one line, after the
// removal step.
TEST_F(Launcher, ChildThatCannotBeStarted)
{
    ASSERT_EQ(run({QEV_TEST_LAUNCHER}).exit_code(), 0);
    std::string child = cache_dir() + "/" + launcher_name;
    fs::permissions(child, fs::perms::owner_read | fs::perms::owner_write);
    Outcome r = run({QEV_TEST_LAUNCHER});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(QEV_TEST_LAUNCHER) + ": cannot start " + child + " (errno=" +
                         std::to_string(EACCES) + ": " + std::strerror(EACCES) + ")\n");
}

// A private directory given in QEV_GLOBAL_TEMP that others could rearrange
// (or that is no directory of ours) is refused in one line, status 255,
// before anything is written or run.
struct GivenHostile {
    const char *label;
    void (*make)(const std::string &root);   // makes root + "/parent/priv" or its parent
    bool needs_root;
};

class LauncherGivenDir : public Launcher, public ::testing::WithParamInterface<GivenHostile> {};

TEST_P(LauncherGivenDir, IsRefused)
{
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory away";
    GetParam().make(root);
    std::string given = root + "/parent/priv";
    Outcome r = run({"vostrel"}, {"QEV_GLOBAL_TEMP=" + given});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, "vostrel: refusing QEV_GLOBAL_TEMP directory " + given +
                         " (it and every directory above it must be owned by you or root and closed to others)\n");
    EXPECT_EQ(r.out, "");
    if (fs::is_directory(fs::symlink_status(given))) {
        EXPECT_TRUE(fs::is_empty(given));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherGivenDir,
    ::testing::Values(GivenHostile{"ParentOpenToAll",
                                   [](const std::string &r) {
                                       fs::create_directory(r + "/parent");
                                       fs::permissions(r + "/parent", fs::perms::all);
                                   },
                                   false},
                      GivenHostile{"OwnedBySomeoneElse",
                                   [](const std::string &r) {
                                       fs::create_directories(r + "/parent/priv");
                                       fs::permissions(r + "/parent/priv", fs::perms::owner_all);
                                       ASSERT_EQ(chown((r + "/parent/priv").c_str(), 65534, 65534), 0);
                                   },
                                   true},
                      GivenHostile{"ALink",
                                   [](const std::string &r) {
                                       fs::create_directory(r + "/parent");
                                       fs::create_directory(r + "/elsewhere");
                                       fs::permissions(r + "/elsewhere", fs::perms::owner_all);
                                       fs::create_directory_symlink(r + "/elsewhere", r + "/parent/priv");
                                   },
                                   false},
                      GivenHostile{"APlainFile",
                                   [](const std::string &r) {
                                       fs::create_directory(r + "/parent");
                                       qev_test::write_file(r + "/parent/priv", "");
                                   },
                                   false}),
    [](const auto &info) { return std::string(info.param.label); });

// A private directory given in QEV_GLOBAL_TEMP is used by its real path.
TEST_F(Launcher, GivenDirectoryByItsRealPath)
{
    fs::create_directory(root + "/parent");
    fs::create_directory_symlink(root + "/parent", root + "/link");
    Outcome r = run({QEV_TEST_LAUNCHER}, {"QEV_GLOBAL_TEMP=" + root + "/link/priv"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(printed(r.out, "QEV_TEMP"), root + "/parent/priv");
    EXPECT_TRUE(fs::exists(root + "/parent/priv/" + launcher_name));
}

// A cache name holding a control character (here a line break, which would
// send the launcher and the bootstrap to different directories) is damage:
// one line, status 255, nothing written or run.
TEST_F(Launcher, DamagedCacheNameIsRefused)
{
    std::string name = "build\nother";
    name.resize(41, '\0');
    std::string copy = root + "/named";
    qev_test::write_file(copy, qev_test::read_file(QEV_TEST_LAUNCHER) + name + "CACHE" +
                                   std::string("\0\0\0\x2e", 4) + "\nQEV.pm\n");
    fs::permissions(copy, fs::perms::owner_all);
    Outcome r = run({copy}, {}, copy);
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, copy + ": this program file is damaged (its cache name holds a control character); "
                            "build or download it again\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(userdir));
}

// A disk that fills up while a runtime file is written (here a file size
// limit that the interpreter library exceeds, at a chunk's end): status 255
// with one line naming the file and the reason, and neither a short file nor
// a temporary one is left; the next start writes it whole.
TEST_F(Launcher, FullDiskWhileWriting)
{
    std::string out = root + "/limited.out", err = root + "/limited.err";
    std::vector<std::string> env = environment({});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(work.c_str()) != 0)
            _exit(126);
        signal(SIGXFSZ, SIG_IGN);   // a write past the limit then fails with EFBIG
        struct rlimit limit = {35 * 30000, 35 * 30000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<char *> envp;
        for (const std::string &v : env)
            envp.push_back(const_cast<char *>(v.c_str()));
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(QEV_TEST_LAUNCHER), nullptr};
        execve(QEV_TEST_LAUNCHER, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(qev_test::read_file(out), "");
    std::string dir = cache_dir();
    EXPECT_EQ(qev_test::read_file(err), std::string(QEV_TEST_LAUNCHER) + ": creation of " + dir + "/" +
                                            QEV_LIBPERL_SONAME + " failed (errno=" + std::to_string(EFBIG) +
                                            ": " + std::strerror(EFBIG) + ")\n");
    EXPECT_TRUE(fs::exists(dir + "/" + launcher_name));   // the first row fitted
    EXPECT_FALSE(fs::exists(dir + "/" + QEV_LIBPERL_SONAME));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

    Outcome r = run({QEV_TEST_LAUNCHER});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(qev_test::read_file(dir + "/" + QEV_LIBPERL_SONAME) == qev_test::read_file(QEV_LIBPERL_FILE));
}

// Patching the clean slot of a copy of the launcher changes how the copy
// starts: the slot is read from the file's bytes at run time. A true value
// makes every start a clean one (the per-process directory then sets
// QEV_CLEAN to "1"); a false one is passed on as it stands.
struct Patch {
    const char *label;
    const char *slot;         // bytes 17 to 31
    const char *child_clean;  // QEV_CLEAN as the child sees it
    bool per_process;
};

class LauncherCleanSlot : public Launcher, public ::testing::WithParamInterface<Patch> {};

TEST_P(LauncherCleanSlot, PatchedCopy)
{
    std::string bytes = qev_test::read_file(QEV_TEST_LAUNCHER);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(marker, at + 1), std::string::npos);   // one slot, none in the carried files
    bytes.replace(at + 17, 15, GetParam().slot);

    std::string copy = root + "/patched";
    qev_test::write_file(copy, bytes);
    fs::permissions(copy, fs::perms::owner_all);
    Outcome r = run({copy, "x"}, {}, copy);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(printed(r.out, "QEV_CLEAN"), GetParam().child_clean);
    std::string dir = printed(r.out, "QEV_TEMP");
    EXPECT_EQ(printed(r.out, "exe"), dir + "/patched");
    std::string base = fs::path(dir).filename().string();
    if (GetParam().per_process) {
        EXPECT_EQ(base.rfind("temp-", 0), 0u) << dir;
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(fs::is_empty(userdir));
    } else {
        EXPECT_EQ(base.rfind("cache-", 0), 0u) << dir;
        EXPECT_TRUE(fs::exists(dir + "/patched"));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, LauncherCleanSlot,
                         ::testing::Values(Patch{"One", "QEV_CLEAN=1    ", "1", true},
                                           Patch{"Zero", "QEV_CLEAN=0    ", "0    ", false}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
