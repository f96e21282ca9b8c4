// The age of the shared per-build directories. A start takes a shared lock
// on the mark file of its cache and keeps it while it runs; a removal takes
// the lock exclusively without waiting, so a cache in use is never taken.
// Under the lock the removal looks at the mark's time once more, then
// renames the cache to a name that no start uses ("gone-<pid>-cache-..."),
// lets the lock go and removes the tree. A start that opened the mark just
// before the rename gets its lock after it, finds the mark no longer at its
// name and makes a fresh cache.
#include "cache_age.h"

#include "env.h"
#include "newstr.h"
#include "paths.h"
#include "platform.h"
#include "private_dir.h"
#include "removal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

// qev_cache_mark_name lives with the run locks (removal.cpp), which the
// front-end shares.
const char qev_sweep_stamp_name[] = "qev-last-sweep";

namespace {

constexpr char cache_prefix[] = "cache-";
constexpr size_t fingerprint_digits = 40;
constexpr char gone_prefix[] = "gone-";

constexpr long long day = 24 * 60 * 60;
constexpr long long default_days = 30;
// More days than any clock will see; keeps the product in range.
constexpr long long most_days = 1000000;
// A mark younger than this is left as it is: a warm start writes nothing.
constexpr time_t mark_refresh = 60 * 60;
// A file's time may run up to a second ahead of the clock that time()
// reads (the two are kept apart); only more than this is taken for a clock
// that was turned back.
constexpr time_t clock_skew = 2;
// A cache renamed away between our opening and our locking its mark is
// made again; after this many tries the start goes on without holding one.
constexpr int hold_attempts = 4;

bool is_dir(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFDIR; }
bool ahead_of_clock(time_t t, time_t now) { return t > now + clock_skew; }
bool is_file(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFREG; }

// "cache-" and 40 lower-case hexadecimal digits: the names that a build's
// fingerprint gives. Caches named by hand stay.
bool is_cache_name(const char *name)
{
    if (std::strncmp(name, cache_prefix, sizeof cache_prefix - 1) != 0)
        return false;
    const char *digits = name + sizeof cache_prefix - 1;
    size_t n = 0;
    for (; digits[n]; n++)
        if (!((digits[n] >= '0' && digits[n] <= '9') || (digits[n] >= 'a' && digits[n] <= 'f')))
            return false;
    return n == fingerprint_digits;
}

// "gone-<pid>-...": the process id of the removal that renamed it, else 0.
pid_t remover_of(const char *name)
{
    const char *rest = nullptr;
    pid_t pid = pid_after_prefix(name, gone_prefix, &rest);
    return pid && *rest == '-' ? pid : 0;
}

bool unused_for(time_t used, time_t now, long long age) { return used <= now && now - used > age; }

// The open file `fd` is still the one at `path` (its status in *held).
bool still_named(int fd, const char *path, struct stat *held)
{
    struct stat named;
    return qev_sys.fstat(fd, held) == 0 && qev_sys.lstat(path, &named) == 0 &&
           held->st_dev == named.st_dev && held->st_ino == named.st_ino;
}

int lock_waiting(int fd, int op)
{
    int rc;
    do
        rc = qev_sys.flock(fd, op);
    while (rc != 0 && qev_errno() == EINTR);
    return rc;
}

// The open file `fd` is still the one at `name` in the open directory
// `dirfd` (its status in *held).
bool still_named_at(int fd, int dirfd, const char *name, struct stat *held)
{
    struct stat named;
    return qev_sys.fstat(fd, held) == 0 && qev_sys.fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held->st_dev == named.st_dev && held->st_ino == named.st_ino;
}

// True when a removal is due, the stamp then renewed: it is missing, older
// than a day or ahead of the clock. A stamp that cannot be renewed means no
// removal (it would otherwise run on every start).
bool sweep_due(int userdir_fd, time_t now)
{
    struct stat st;
    bool due = qev_sys.fstatat(userdir_fd, qev_sweep_stamp_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !is_file(st) || ahead_of_clock(st.st_mtime, now) || now - st.st_mtime >= day;
    if (due) {
        int fd = qev_sys.openat(userdir_fd, qev_sweep_stamp_name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                0600);
        due = fd >= 0 && qev_sys.futimens(fd, nullptr) == 0;
        if (fd >= 0)
            qev_sys.close(fd);
    }
    return due;
}

// The mark of an unused cache (the open directory `dir_fd`, at `name` in
// `userdir_fd`), locked exclusively; -1 when it is in use, used lately or
// cannot be locked, or the cache is no longer at its name. `marked`: the
// mark was there when looked at; a cache of an earlier build has none, and
// its last use is the time of the directory (`dir_time`), given to the mark
// made here.
int take_unused(int userdir_fd, const char *name, int dir_fd, bool marked, time_t dir_time, time_t now,
                long long age)
{
    int fd = qev_sys.openat(dir_fd, qev_cache_mark_name,
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (marked ? 0 : O_CREAT | O_EXCL), 0600);
    if (fd < 0)
        return -1;
    if (!marked) {
        // When this fails the mark is new, and the cache stays.
        const struct timespec times[2] = {{dir_time, 0}, {dir_time, 0}};
        qev_sys.futimens(fd, times);
    }
    struct stat held, dir_held;
    if (qev_sys.flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named_at(fd, dir_fd, qev_cache_mark_name, &held) ||
        !still_named_at(dir_fd, userdir_fd, name, &dir_held) || !unused_for(held.st_mtime, now, age)) {
        qev_sys.close(fd);
        return -1;
    }
    return fd;
}

void remove_if_unused(int userdir_fd, const char *name, time_t now, long long age)
{
    struct stat dir_st, mark_st;
    if (qev_sys.fstatat(userdir_fd, name, &dir_st, AT_SYMLINK_NOFOLLOW) != 0 || !is_dir(dir_st) ||
        dir_st.st_uid != qev_sys.geteuid())
        return;
    int dir_fd = qev_sys.openat(userdir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dir_fd < 0)
        return;
    struct stat held;
    int fd = -1;
    if (qev_sys.fstat(dir_fd, &held) == 0 && held.st_dev == dir_st.st_dev && held.st_ino == dir_st.st_ino) {
        bool marked = qev_sys.fstatat(dir_fd, qev_cache_mark_name, &mark_st, AT_SYMLINK_NOFOLLOW) == 0;
        time_t used = marked ? mark_st.st_mtime : dir_st.st_mtime;
        if ((!marked || is_file(mark_st)) && unused_for(used, now, age))
            fd = take_unused(userdir_fd, name, dir_fd, marked, dir_st.st_mtime, now, age);
    }
    qev_sys.close(dir_fd);
    if (fd < 0)
        return;
    unsigned pid = static_cast<unsigned>(qev_sys.getpid());
    char *gone = qev_format("%s%u-%s", gone_prefix, pid, name);
    bool renamed = gone && qev_sys.renameat(userdir_fd, name, userdir_fd, gone) == 0;
    qev_sys.close(fd);
    if (renamed)
        remove_tree_at(userdir_fd, gone);
    qev_sys.free(gone);
}

// What a removal that was killed halfway left (of a cache, or of a run that
// the sweep of dead runs renamed): its process is gone. That the process
// id may mean another process, or one in another pid namespace, does no
// harm: no start ever uses a "gone-" tree, and two removals of one tree at
// the same time each remove what the other has not.
void remove_leftover(int userdir_fd, const char *name, pid_t remover)
{
    if (qev_sys.kill(remover, 0) == 0 || qev_errno() != ESRCH)
        return;
    remove_tree_at(userdir_fd, name);
}

// The mark of a cache opened as it is (a warm start writes nothing); -2
// when it is missing, -1 after another failure.
int open_mark(const char *mark)
{
    int fd = qev_sys.open(mark, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    return fd >= 0 ? fd : qev_errno() == ENOENT ? -2 : -1;
}

// A new mark; -2 when its directory is missing, -3 when another start made
// the mark first (to be opened again), -1 after another failure.
int make_mark(const char *mark)
{
    int fd = qev_sys.open(mark, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        return fd;
    int error = qev_errno();
    return error == ENOENT ? -2 : error == EEXIST ? -3 : -1;
}

} // namespace

int hold_cache(const char *dir, int *renewed)
{
    if (renewed)
        *renewed = 0;
    char *mark = dir ? qev_format("%s%s%s", dir, QEV_DIRSEP_STR, qev_cache_mark_name) : nullptr;
    if (!mark)
        return -1;
    int held = -1;
    for (int attempt = 0; attempt < hold_attempts && held < 0; attempt++) {
        int fd = open_mark(mark);
        bool made = false;
        if (fd == -2) {
            fd = make_mark(mark);
            made = fd >= 0;
        }
        if (fd == -1)
            break;
        if (fd >= 0) {
            struct stat st;
            if (lock_waiting(fd, LOCK_SH) != 0) {
                qev_sys.close(fd);
                break;
            }
            if (still_named(fd, mark, &st)) {
                held = fd;
                time_t now = qev_sys.time(nullptr);
                bool stale = ahead_of_clock(st.st_mtime, now) || now - st.st_mtime >= mark_refresh;
                bool marked_now =
                    made || (now != static_cast<time_t>(-1) && stale && qev_sys.futimens(fd, nullptr) == 0);
                if (renewed)
                    *renewed = marked_now ? 1 : 0;
                break;
            }
            qev_sys.close(fd);
        }
        // Renamed away by a removal: made again.
        if (fd != -3 && qev_sys.mkdir(dir, 0700) != 0 && qev_errno() != EEXIST)
            break;
    }
    qev_sys.free(mark);
    return held;
}

long long cache_max_age(void)
{
    const char *value = env_lookup("QEV_GLOBAL_CACHE_DAYS", nullptr);
    if (!value || !value[0])
        return default_days * day;
    long long days = 0;
    for (const char *p = value; *p; p++) {
        if (*p < '0' || *p > '9')
            return default_days * day;
        if (days < most_days)
            days = days * 10 + (*p - '0');
    }
    return (days < most_days ? days : most_days) * day;
}

void sweep_old_caches(const char *userdir, const char *keep)
{
    long long age = cache_max_age();
    if (!userdir || age <= 0)
        return;
    time_t now = qev_sys.time(nullptr);
    if (now == static_cast<time_t>(-1))
        return;
    // Held open: whatever is renamed above it meanwhile, the removal stays
    // in it.
    int userdir_fd = qev_sys.openat(AT_FDCWD, userdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (userdir_fd < 0)
        return;
    int listed = sweep_due(userdir_fd, now) ? qev_sys.dup(userdir_fd) : -1;
    DIR *search = listed >= 0 ? qev_sys.fdopendir(listed) : nullptr;
    if (!search) {
        if (listed >= 0)
            qev_sys.close(listed);
        qev_sys.close(userdir_fd);
        return;
    }
    const char *kept = keep ? path_tail(keep) : "";
    while (struct dirent *entry = qev_sys.readdir(search)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, kept) == 0)
            continue;
        if (is_cache_name(name))
            remove_if_unused(userdir_fd, name, now, age);
        else if (pid_t remover = remover_of(name))
            remove_leftover(userdir_fd, name, remover);
    }
    qev_sys.closedir(search);
    qev_sys.close(userdir_fd);
}
