// POSIX implementation of the platform layer.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int sys_openat(int dirfd, const char *name, int flags, mode_t mode)
{
    return ::openat(dirfd, name, flags, mode);
}

char *sys_realpath(const char *path) { return path ? ::realpath(path, nullptr) : nullptr; }

// An account from the local password file, read directly: the launcher is
// linked statically, and the C library's own lookup would load its shared
// name-service modules at run time. The entry of `uid`, or with `name` the
// entry of that name; only the name and the id are filled in.
struct passwd *find_account(uid_t uid, const char *name)
{
    static char file[1 << 16];
    static char found_name[256];
    static struct passwd entry;
    int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t len = 0;
    ssize_t n;
    while (len < sizeof file - 1 && (n = ::read(fd, file + len, sizeof file - 1 - len)) > 0)
        len += static_cast<size_t>(n);
    ::close(fd);
    file[len] = '\0';
    // name:password:uid:...
    for (char *line = file; line && *line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        char *colon1 = std::strchr(line, ':');
        char *colon2 = colon1 ? std::strchr(colon1 + 1, ':') : nullptr;
        char *end = std::strchr(line, '\n');
        if (!colon2 || (end && colon2 > end))
            continue;
        char *after = nullptr;
        unsigned long id = std::strtoul(colon2 + 1, &after, 10);
        if (after == colon2 + 1 || *after != ':')
            continue;
        size_t name_len = static_cast<size_t>(colon1 - line);
        if (name ? (std::strlen(name) != name_len || std::strncmp(line, name, name_len) != 0)
                 : id != static_cast<unsigned long>(uid))
            continue;
        if (name_len == 0 || name_len >= sizeof found_name)
            return nullptr;
        std::memcpy(found_name, line, name_len);
        found_name[name_len] = '\0';
        entry = {};
        entry.pw_name = found_name;
        entry.pw_uid = static_cast<uid_t>(id);
        return &entry;
    }
    return nullptr;
}

struct passwd *sys_getpwuid(uid_t uid) { return find_account(uid, nullptr); }

struct passwd *sys_getpwnam(const char *name)
{
    return name && name[0] ? find_account(0, name) : nullptr;
}

const char *sys_exec_path(void)
{
    return reinterpret_cast<const char *>(::getauxval(AT_EXECFN));
}

int sys_set_parent_death_signal(int sig)
{
    return ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0UL, 0UL, 0UL);
}

// The signals the launcher handles while it waits for its child: ignored
// there (SIGINT, SIGQUIT: a terminal sends them to the child as well) or
// passed on to the child (SIGTERM, SIGHUP).
struct wait_signal {
    int sig;
    bool pass_on;
    struct sigaction saved;
};
wait_signal wait_signals[] = {
    {SIGINT, false, {}}, {SIGQUIT, false, {}}, {SIGTERM, true, {}}, {SIGHUP, true, {}}};

// The signals that begin found at their default: reset to it in a child.
sigset_t reset_in_child;
bool reset_in_child_valid = false;

int sys_spawn(pid_t *pid, const char *path, char *const argv[], char *const envp[])
{
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0)
        return rc;
    // A signal we ignore only while waiting gets its default back in the
    // child; one that was ignored when we were started stays ignored there
    // (exec keeps it so). A signal we catch is reset by exec in any case.
    if (reset_in_child_valid) {
        posix_spawnattr_setsigdefault(&attr, &reset_in_child);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    rc = posix_spawn(pid, path, nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return rc;
}

volatile sig_atomic_t wait_child = 0;
volatile sig_atomic_t wait_pending = 0;

void pass_on(int sig)
{
    int saved = errno;
    if (wait_child > 0)
        qev_sys.kill(wait_child, sig);
    else
        wait_pending = sig;
    errno = saved;
}

} // namespace

qev_sys_table qev_sys = {
    sys_open,
    ::read,
    ::write,
    ::lseek,
    ::close,
    ::stat,
    ::lstat,
    ::access,
    ::mkdir,
    ::rmdir,
    ::unlink,
    ::rename,
    ::chmod,
    ::readlink,
    ::symlink,
    ::fstat,
    ::flock,
    ::futimens,
    sys_openat,
    ::mkdirat,
    ::fstatat,
    ::unlinkat,
    ::renameat,
    ::fchmod,
    ::dup,
    sys_realpath,
    ::opendir,
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::getpid,
    ::geteuid,
    sys_getpwuid,
    sys_getpwnam,
    ::getppid,
    sys_exec_path,
    sys_set_parent_death_signal,
    sys_spawn,
    ::waitpid,
    ::waitid,
    ::kill,
    ::time,
    ::malloc,
    ::realloc,
    ::free,
};

char **qev_environ_get(void) { return environ; }

void qev_environ_set(char **env) { environ = env; }

int qev_name_ncmp(const char *a, const char *b, size_t n) { return std::strncmp(a, b, n); }

int qev_errno(void) { return errno; }

void qev_set_errno(int e) { errno = e; }

void qev_errorf(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    // A message longer than the buffer is written from a heap copy so that
    // a long path is never cut.
    if (static_cast<size_t>(n) >= sizeof buf) {
        char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (big) {
            va_start(ap, fmt);
            std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            ssize_t w = ::write(2, big, static_cast<size_t>(n));
            (void)w;
            std::free(big);
            return;
        }
    }
    ssize_t w = ::write(2, buf, len);
    (void)w;
}

void qev_wait_signals_begin(void)
{
    wait_child = 0;
    wait_pending = 0;
    sigemptyset(&reset_in_child);
    for (wait_signal &w : wait_signals) {
        sigaction(w.sig, nullptr, &w.saved);
        if (!(w.saved.sa_flags & SA_SIGINFO) && w.saved.sa_handler == SIG_IGN)
            continue;   // ignored by whoever started us: it stays so
        struct sigaction act {};
        act.sa_handler = w.pass_on ? pass_on : SIG_IGN;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        sigaction(w.sig, &act, nullptr);
        sigaddset(&reset_in_child, w.sig);
    }
    reset_in_child_valid = true;
}

void qev_wait_signals_child(pid_t child)
{
    wait_child = child;
    if (wait_pending && child > 0)
        qev_sys.kill(child, wait_pending);
}

int qev_wait_child(pid_t child, int *status)
{
    // Wait for the end without reaping: until it is reaped the child keeps
    // its id, so a signal passed on meanwhile cannot reach anyone else.
    siginfo_t info;
    int rc;
    do
        rc = qev_sys.waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    // From here on a signal is not passed on: there is no child to take it.
    wait_child = 0;
    pid_t w;
    do
        w = qev_sys.waitpid(child, status, 0);
    while (w < 0 && errno == EINTR);
    return w == child ? 0 : -1;
}

void qev_wait_signals_restore(void)
{
    if (!reset_in_child_valid)
        return;
    for (wait_signal &w : wait_signals)
        sigaction(w.sig, &w.saved, nullptr);
    wait_child = 0;
    reset_in_child_valid = false;
}

void qev_exit_by_signal(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

void qev_exit(int status) { std::exit(status); }
