// The platform layer: every system call of the native code goes through the
// table `qev_sys`. The POSIX source fills it with the C library's functions;
// a test may replace any entry to inject a failure (EEXIST, EACCES, ENOSPC,
// a short write, a failing spawn) and put the saved table back afterwards.
//
// Nothing outside platform_posix.cpp calls the C library's file, directory,
// process or environment functions directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

// Path buffer limit of this build of the shared routines. The launcher keeps
// 32,767; the interpreter front-end is built with PATH_MAX.
#ifndef QEV_PATH_LIMIT
#define QEV_PATH_LIMIT 32767
#endif

// Separators of paths and of search-path lists on this platform.
#define QEV_DIRSEP '/'
#define QEV_DIRSEP_STR "/"
#define QEV_LISTSEP ':'
#define QEV_LISTSEP_STR ":"

struct qev_sys_table {
    // files
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    off_t (*lseek)(int fd, off_t off, int whence);
    int (*close)(int fd);
    int (*stat)(const char *path, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    int (*access)(const char *path, int mode);
    int (*mkdir)(const char *path, mode_t mode);
    int (*rmdir)(const char *path);
    int (*unlink)(const char *path);
    int (*rename)(const char *from, const char *to);
    int (*chmod)(const char *path, mode_t mode);
    ssize_t (*readlink)(const char *path, char *buf, size_t len);
    // Makes `path` a symbolic link holding `target`; fails when `path` exists.
    int (*symlink)(const char *target, const char *path);
    int (*fstat)(int fd, struct stat *st);
    // An advisory lock on the whole file (LOCK_SH, LOCK_EX, LOCK_UN, with
    // LOCK_NB); held by the open file until it is closed.
    int (*flock)(int fd, int op);
    // Sets the access and modification times of the open file (nullptr: now).
    int (*futimens)(int fd, const struct timespec times[2]);
    // Relative to the open directory `dirfd` (AT_FDCWD: the current one), so
    // that work below a directory that was checked stays in it whatever is
    // renamed above it meanwhile.
    int (*openat)(int dirfd, const char *name, int flags, mode_t mode);
    int (*mkdirat)(int dirfd, const char *name, mode_t mode);
    int (*fstatat)(int dirfd, const char *name, struct stat *st, int flags);
    int (*unlinkat)(int dirfd, const char *name, int flags);
    int (*renameat)(int fromfd, const char *from, int tofd, const char *to);
    int (*fchmod)(int fd, mode_t mode);
    int (*dup)(int fd);
    // The absolute path of `path` with every symbolic link, "." and ".."
    // resolved, in a new allocation (released with free), or nullptr.
    char *(*realpath)(const char *path);
    // directories
    DIR *(*opendir)(const char *path);
    // A directory stream on the open directory `fd`, which it then owns
    // (closedir closes it).
    DIR *(*fdopendir)(int fd);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    // processes
    pid_t (*getpid)(void);
    uid_t (*geteuid)(void);
    // The account entry of `uid` (its login name in pw_name), or nullptr.
    struct passwd *(*getpwuid)(uid_t uid);
    // The account entry named `name` (its id in pw_uid), or nullptr.
    struct passwd *(*getpwnam)(const char *name);
    pid_t (*getppid)(void);
    // The path that the running program was executed under, as given to
    // the kernel (a symbolic link stays as named), or nullptr.
    const char *(*exec_path)(void);
    // Asks for `sig` when the parent process ends (0 cancels); 0 or -1.
    int (*set_parent_death_signal)(int sig);
    // Starts `path` with `argv` and `envp`; 0 and the child's id in *pid, or
    // an errno value (the child could not be started).
    int (*spawn)(pid_t *pid, const char *path, char *const argv[], char *const envp[]);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
    int (*waitid)(idtype_t type, id_t id, siginfo_t *info, int options);
    int (*kill)(pid_t pid, int sig);
    // clock
    time_t (*time)(time_t *t);
    // memory
    void *(*malloc)(size_t len);
    void *(*realloc)(void *p, size_t len);
    void (*free)(void *p);
};

extern qev_sys_table qev_sys;

// The process environment array (`environ`), read and replaced through here.
char **qev_environ_get(void);
void qev_environ_set(char **env);

// Compares the first n bytes of two environment names the way this platform
// compares them (exactly on POSIX); 0 when equal.
int qev_name_ncmp(const char *a, const char *b, size_t n);

// The current errno value, and setting it (for injected failures).
int qev_errno(void);
void qev_set_errno(int e);

// printf-style output to the standard error stream, written in one call.
void qev_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Signal handling around the launcher's wait for its child. From
// qev_wait_signals_begin on, SIGINT and SIGQUIT are ignored and SIGTERM and
// SIGHUP are passed on to the child named by qev_wait_signals_child (one that
// arrives before the child is known is passed on as soon as it is). A signal
// that was ignored when begin was called stays ignored: it is neither passed
// on nor reset in the child, so a launcher started under nohup or as a
// background job keeps its child just as immune. The spawn entry of the table
// resets in the child only the signals that begin found at their default.
// qev_wait_child waits for the child and reaps it; once the child has ended
// nothing more is passed on (its id may belong to another process once it
// is reaped). qev_wait_signals_restore puts the previous dispositions back.
void qev_wait_signals_begin(void);
void qev_wait_signals_child(pid_t child);
// 0 and the child's wait status in *status, or -1 when it cannot be waited for.
int qev_wait_child(pid_t child, int *status);
void qev_wait_signals_restore(void);

// Ends the process by signal `sig` (default action), or with 128 + sig when
// that is not possible.
[[noreturn]] void qev_exit_by_signal(int sig);

// Ends the process with `status`.
[[noreturn]] void qev_exit(int status);
