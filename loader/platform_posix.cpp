// POSIX implementation of the platform layer.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int sys_spawn(pid_t *pid, const char *path, char *const argv[], char *const envp[])
{
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0)
        return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    rc = posix_spawn(pid, path, nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return rc;
}

volatile sig_atomic_t wait_child = 0;
volatile sig_atomic_t wait_pending = 0;
struct sigaction saved_int, saved_quit, saved_term, saved_hup;

void pass_on(int sig)
{
    int saved = errno;
    if (wait_child > 0)
        ::kill(wait_child, sig);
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
    ::opendir,
    ::readdir,
    ::closedir,
    ::getpid,
    ::geteuid,
    ::getpwuid,
    sys_spawn,
    ::waitpid,
    ::kill,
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
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &saved_int);
    sigaction(SIGQUIT, &ign, &saved_quit);
    struct sigaction fwd {};
    fwd.sa_handler = pass_on;
    sigemptyset(&fwd.sa_mask);
    fwd.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &fwd, &saved_term);
    sigaction(SIGHUP, &fwd, &saved_hup);
}

void qev_wait_signals_child(pid_t child)
{
    wait_child = child;
    if (wait_pending && child > 0)
        ::kill(child, wait_pending);
}

void qev_wait_signals_restore(void)
{
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    wait_child = 0;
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
