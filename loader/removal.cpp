// Removal of a per-run private directory after the child has ended.
#include "removal.h"

#include "env.h"
#include "paths.h"
#include "newstr.h"
#include "platform.h"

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
