// Removal of per-run private directories: at the end of a run, and of runs
// that were killed. Everything below the directory that holds the tree is
// done through descriptors, each directory opened relative to its parent
// without following a link, so that nothing renamed or exchanged anywhere
// along the way can lead the removal outside the tree.
#include "removal.h"

#include "cache_age.h"
#include "env.h"
#include "paths.h"
#include "newstr.h"
#include "platform.h"
#include "private_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

// The lock file of a run, as of a shared cache (declared in cache_age.h).
const char qev_cache_mark_name[] = "qev-in-use";

namespace {

constexpr char user_dir_prefix[] = "qev-";
constexpr char gone_prefix[] = "gone-";
constexpr int unlink_attempts = 11;
// A per-run directory without a lock file (made by an earlier build, or by
// a run killed before it locked) counts as left behind only when it is
// older than this: a run in another pid namespace, whose process id means
// nothing here, is locked long before.
constexpr time_t unlocked_grace = 60;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dir(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFDIR; }
bool is_file(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFREG; }
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes `fd` and leaves errno as it was.
void close_keeping_errno(int fd)
{
    int error = qev_errno();
    qev_sys.close(fd);
    qev_set_errno(error);
}

// A file in use may resist for a moment; try a few times, then leave it.
int remove_file_at(int dirfd, const char *name)
{
    for (int attempt = 0; attempt < unlink_attempts; attempt++)
        if (qev_sys.unlinkat(dirfd, name, 0) == 0)
            return 0;
    return -1;
}

int remove_entry(int parent, const char *name, const struct stat *expected);

// Removes everything inside the open directory `fd`, then closes it.
void empty_dir(int fd)
{
    int listed = qev_sys.dup(fd);
    DIR *search = listed >= 0 ? qev_sys.fdopendir(listed) : nullptr;
    if (!search) {
        if (listed >= 0)
            qev_sys.close(listed);
        qev_sys.close(fd);
        return;
    }
    while (struct dirent *entry = qev_sys.readdir(search)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            remove_entry(fd, name, nullptr);
    }
    qev_sys.closedir(search);
    qev_sys.close(fd);
}

// Removes `name` in the open directory `parent`: a link or another file is
// unlinked; a directory is opened without following a link and emptied
// only while it is still the one examined here (and, when `expected` is
// given, the one described there), then removed. A directory that is no
// longer that one is left alone.
int remove_entry(int parent, const char *name, const struct stat *expected)
{
    struct stat seen;
    if (qev_sys.fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!is_dir(seen))
        return remove_file_at(parent, name);
    if (expected && !same_file(seen, *expected)) {
        qev_set_errno(ESTALE);
        return -1;
    }
    int fd = qev_sys.openat(parent, name, dir_flags, 0);
    if (fd < 0) {
        // Exchanged for a link or a file since it was examined: that goes,
        // unfollowed.
        int error = qev_errno();
        struct stat now;
        if ((error == ELOOP || error == ENOTDIR) &&
            qev_sys.fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && !is_dir(now)) {
            remove_file_at(parent, name);
            qev_set_errno(ENOTDIR);
            return -1;
        }
        qev_set_errno(error);
        return -1;
    }
    struct stat held;
    if (qev_sys.fstat(fd, &held) != 0 || !same_file(held, seen)) {
        // Another directory took its place: not ours to remove.
        qev_sys.close(fd);
        qev_set_errno(ESTALE);
        return -1;
    }
    empty_dir(fd);
    return qev_sys.unlinkat(parent, name, AT_REMOVEDIR);
}

// "temp-<pid>" or "temp-<pid>-<n>": the process id, else 0.
pid_t run_of(const char *name)
{
    const char *p = nullptr;
    pid_t pid = pid_after_prefix(name, "temp-", &p);
    if (!pid)
        return 0;
    if (*p == '-') {
        const char *counter = ++p;
        while (*p >= '0' && *p <= '9')
            p++;
        if (p == counter)
            return 0;
    }
    return *p ? 0 : pid;
}

int lock_waiting(int fd, int op)
{
    int rc;
    do
        rc = qev_sys.flock(fd, op);
    while (rc != 0 && qev_errno() == EINTR);
    return rc;
}

// The directory `dir_fd` is still at `name` in `userdir_fd`, and the open
// file `lock_fd` still in it under the lock file's name. 0; -1 with EAGAIN
// when either was moved; -1 with another errno after a failure.
int still_in_place(int userdir_fd, const char *name, int dir_fd, int lock_fd)
{
    struct stat dir_held, dir_named, lock_held, lock_named;
    if (qev_sys.fstat(dir_fd, &dir_held) != 0 || qev_sys.fstat(lock_fd, &lock_held) != 0)
        return -1;
    if (qev_sys.fstatat(userdir_fd, name, &dir_named, AT_SYMLINK_NOFOLLOW) != 0 ||
        qev_sys.fstatat(dir_fd, qev_cache_mark_name, &lock_named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (qev_errno() != ENOENT)
            return -1;
    } else if (same_file(dir_held, dir_named) && same_file(lock_held, lock_named)) {
        return 0;
    }
    qev_set_errno(EAGAIN);
    return -1;
}

// No run holds the directory `dir_fd` (at `name`, described by `st`): its
// lock file taken exclusively without waiting, still in place. A directory
// without a lock file is taken only when its process is gone and it is
// older than the grace time; its lock file is then made here, so that a run
// that creates it at the same moment meets our lock. The lock's
// descriptor, or -1 when the run is alive or cannot be judged.
int take_dead_run(int userdir_fd, const char *name, int dir_fd, const struct stat &st, pid_t pid)
{
    int lock = qev_sys.openat(dir_fd, qev_cache_mark_name,
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (lock < 0) {
        if (qev_errno() != ENOENT)
            return -1;
        time_t now = qev_sys.time(nullptr);
        // Only a process that is known to be gone: one of another account
        // (EPERM) or a new process under a reused id counts as alive.
        bool gone = qev_sys.kill(pid, 0) != 0 && qev_errno() == ESRCH;
        if (!gone || now == static_cast<time_t>(-1) || st.st_mtime > now ||
            now - st.st_mtime <= unlocked_grace)
            return -1;
        lock = qev_sys.openat(dir_fd, qev_cache_mark_name,
                              O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0)
            return -1;
    }
    struct stat lock_st;
    if (qev_sys.fstat(lock, &lock_st) != 0 || !is_file(lock_st) ||
        qev_sys.flock(lock, LOCK_EX | LOCK_NB) != 0 || still_in_place(userdir_fd, name, dir_fd, lock) != 0) {
        qev_sys.close(lock);
        return -1;
    }
    return lock;
}

// Removes the per-run directory `name` when no run holds it: renamed under
// the lock to a name that no run uses, then removed once the lock is let go.
void remove_if_dead(int userdir_fd, const char *name, pid_t pid)
{
    struct stat st;
    if (qev_sys.fstatat(userdir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_dir(st) ||
        st.st_uid != qev_sys.geteuid())
        return;
    int dir_fd = qev_sys.openat(userdir_fd, name, dir_flags, 0);
    if (dir_fd < 0)
        return;
    struct stat held;
    int lock = qev_sys.fstat(dir_fd, &held) == 0 && same_file(held, st)
                   ? take_dead_run(userdir_fd, name, dir_fd, held, pid)
                   : -1;
    qev_sys.close(dir_fd);
    if (lock < 0)
        return;
    unsigned self = static_cast<unsigned>(qev_sys.getpid());
    char *gone = qev_format("%s%u-%s", gone_prefix, self, name);
    bool renamed = gone && qev_sys.renameat(userdir_fd, name, userdir_fd, gone) == 0;
    qev_sys.close(lock);
    if (renamed)
        remove_entry(userdir_fd, gone, &held);
    qev_sys.free(gone);
}

} // namespace

void finish_private_dir(const char *dir)
{
    if (!dir || !dir[0])
        return;
    const char *head = path_head(dir);
    if (!head)
        return;
    const char *parent = path_tail(head);
    if (clean_requested() == 1 &&
        std::strncmp(parent, user_dir_prefix, sizeof user_dir_prefix - 1) == 0)
        remove_tree(dir);
}

int remove_tree(const char *dir)
{
    if (!dir || !dir[0]) {
        qev_set_errno(ENOENT);
        return -1;
    }
    // The directory that holds it, opened, and its last component.
    char *path = qev_strdup(dir);
    if (!path)
        return -1;
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == QEV_DIRSEP)
        path[--len] = '\0';
    char *sep = std::strrchr(path, QEV_DIRSEP);
    const char *name = sep ? sep + 1 : path;
    int parent = AT_FDCWD;
    if (sep) {
        *sep = '\0';
        parent = qev_sys.openat(AT_FDCWD, sep == path ? QEV_DIRSEP_STR : path,
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    int rc = -1;
    if (parent == AT_FDCWD || parent >= 0) {
        rc = remove_tree_at(parent, name);
        if (parent >= 0)
            close_keeping_errno(parent);
    }
    qev_sys.free(path);
    return rc;
}

int remove_tree_at(int dirfd, const char *name)
{
    if (!name || !name[0] || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strchr(name, QEV_DIRSEP)) {
        qev_set_errno(EINVAL);
        return -1;
    }
    struct stat st;
    if (qev_sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!is_dir(st)) {
        // A link (or a file) where the tree was: unlinked, never followed;
        // no tree was removed.
        remove_file_at(dirfd, name);
        qev_set_errno(ENOTDIR);
        return -1;
    }
    return remove_entry(dirfd, name, &st);
}

int hold_run(int userdir_fd, const char *name, int *dir_fd)
{
    if (dir_fd)
        *dir_fd = -1;
    int dir = qev_sys.openat(userdir_fd, name, dir_flags, 0);
    if (dir < 0)
        return -1;
    int lock = qev_sys.openat(dir, qev_cache_mark_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        close_keeping_errno(dir);
        return -1;
    }
    if (lock_waiting(lock, LOCK_EX) != 0 || still_in_place(userdir_fd, name, dir, lock) != 0) {
        close_keeping_errno(lock);
        close_keeping_errno(dir);
        return -1;
    }
    if (dir_fd)
        *dir_fd = dir;
    else
        qev_sys.close(dir);
    return lock;
}

void sweep_dead_runs(const char *userdir, const char *keep)
{
    if (!userdir)
        return;
    int userdir_fd = qev_sys.openat(AT_FDCWD, userdir, dir_flags, 0);
    if (userdir_fd < 0)
        return;
    int listed = qev_sys.dup(userdir_fd);
    DIR *search = listed >= 0 ? qev_sys.fdopendir(listed) : nullptr;
    if (!search) {
        if (listed >= 0)
            qev_sys.close(listed);
        qev_sys.close(userdir_fd);
        return;
    }
    const char *kept = keep ? path_tail(keep) : "";
    while (struct dirent *entry = qev_sys.readdir(search)) {
        pid_t pid = run_of(entry->d_name);
        if (pid > 0 && std::strcmp(entry->d_name, kept) != 0)
            remove_if_dead(userdir_fd, entry->d_name, pid);
    }
    qev_sys.closedir(search);
    qev_sys.close(userdir_fd);
}
