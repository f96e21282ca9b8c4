// Removal of a per-run private directory after the child has ended.
#include "removal.h"

#include "env.h"
#include "paths.h"
#include "newstr.h"
#include "platform.h"
#include "private_dir.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr char user_dir_prefix[] = "qev-";
constexpr int unlink_attempts = 11;

bool is_directory_not_link(const char *path)
{
    struct stat st;
    return qev_sys.lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// A file in use may resist for a moment; try a few times, then leave it.
void remove_file(const char *path)
{
    for (int attempt = 0; attempt < unlink_attempts; attempt++)
        if (qev_sys.unlink(path) == 0)
            return;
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
    // Never follow a symbolic link, not even at the top.
    if (!dir || !dir[0] || !is_directory_not_link(dir))
        return -1;
    DIR *search = qev_sys.opendir(dir);
    if (!search)
        return -1;
    while (struct dirent *entry = qev_sys.readdir(search)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        char *path = qev_format("%s%s%s", dir, QEV_DIRSEP_STR, name);
        if (!path)
            continue;
        if (is_directory_not_link(path))
            remove_tree(path);
        else
            remove_file(path);
        qev_sys.free(path);
    }
    qev_sys.closedir(search);
    return qev_sys.rmdir(dir);
}

void sweep_dead_runs(const char *userdir, const char *keep)
{
    if (!userdir)
        return;
    DIR *search = qev_sys.opendir(userdir);
    if (!search)
        return;
    const char *kept = keep ? path_tail(keep) : "";
    while (struct dirent *entry = qev_sys.readdir(search)) {
        pid_t pid = run_of(entry->d_name);
        if (pid <= 0 || std::strcmp(entry->d_name, kept) == 0)
            continue;
        // Only a process that is known to be gone: one of another account
        // (EPERM) or a new process under a reused id counts as alive.
        if (qev_sys.kill(pid, 0) == 0 || qev_errno() != ESRCH)
            continue;
        char *path = qev_format("%s%s%s", userdir, QEV_DIRSEP_STR, entry->d_name);
        if (path)
            remove_tree(path);
        qev_sys.free(path);
    }
    qev_sys.closedir(search);
}
