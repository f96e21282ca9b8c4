// Program location and path names. '/' is the only separator; QEV_PATH_LIMIT
// bounds the module-name buffer, a search candidate with its NUL and the
// directory part that path_head returns with its NUL.
#include "paths.h"

#include "env.h"
#include "platform.h"
#include "newstr.h"

#include <cstring>
#include <unistd.h>

namespace {

// Stands in for a missing argv[0] (a process may be started with none).
char no_name[1] = "";

// The file name of the running program, as a new string, or nullptr.
char *own_file_name(void)
{
    char *buf = static_cast<char *>(qev_sys.malloc(QEV_PATH_LIMIT));
    if (!buf)
        return nullptr;
    ssize_t n = qev_sys.readlink("/proc/self/exe", buf, QEV_PATH_LIMIT);
    char *name = nullptr;
    // A full buffer may hold a cut name: no answer then.
    if (n > 0 && n < QEV_PATH_LIMIT)
        name = qev_strndup(buf, static_cast<size_t>(n));
    qev_sys.free(buf);
    return name;
}

bool is_executable_file(const char *path)
{
    struct stat st;
    if (qev_sys.stat(path, &st) != 0)
        return false;
    if ((st.st_mode & S_IFMT) != S_IFREG)
        return false;
    return qev_sys.access(path, X_OK) == 0;
}

// The first executable regular file named `progname` in a directory of the
// list, as a new string, or nullptr. The list is cut apart in place.
char *search_list_for(const char *progname, char *list, const char *skip)
{
    size_t prog_len = std::strlen(progname);
    char *rest = list;
    while (*rest) {
        while (*rest == QEV_LISTSEP)
            rest++;
        if (!*rest)
            break;
        char *entry = rest;
        while (*rest && *rest != QEV_LISTSEP)
            rest++;
        if (*rest)
            *rest++ = '\0';

        if (skip && std::strcmp(entry, skip) == 0)
            continue;
        size_t len = std::strlen(entry);
        while (len > 0 && entry[len - 1] == QEV_DIRSEP)
            entry[--len] = '\0';
        // The candidate and its NUL must fit a path buffer; the first that
        // does not ends the search.
        if (len + prog_len + 1 > QEV_PATH_LIMIT - 1)
            return nullptr;
        char *candidate = qev_format("%s%s%s", entry, QEV_DIRSEP_STR, progname);
        if (!candidate)
            continue;
        if (is_executable_file(candidate))
            return candidate;
        qev_sys.free(candidate);
    }
    return nullptr;
}

} // namespace

char *locate_program(char *progname, char *search_list)
{
    if (!progname)
        progname = no_name;
    const char *temp = env_lookup("QEV_TEMP", nullptr);

    char *found = own_file_name();
    if (!found && std::strchr(progname, QEV_DIRSEP)) {
        env_assign("QEV_PROGNAME", progname);
        return progname;
    }
    if (!found && search_list && progname[0])
        found = search_list_for(progname, search_list, temp);
    if (found) {
        env_assign("QEV_PROGNAME", found);
        return found;
    }
    env_assign("QEV_PROGNAME", progname);
    return progname;
}

const char *path_tail(const char *path)
{
    if (!path)
        return "";
    const char *sep = std::strrchr(path, QEV_DIRSEP);
    return sep ? sep + 1 : path;
}

const char *path_head(const char *path)
{
    static char head[QEV_PATH_LIMIT];

    if (!path || !path[0])
        return ".";
    size_t i = std::strlen(path) - 1;
    while (i > 0 && path[i] == QEV_DIRSEP)
        i--;
    while (i > 0 && path[i] != QEV_DIRSEP)
        i--;
    if (i == 0)
        return "."; // a single component: no directory part
    while (i > 0 && path[i] == QEV_DIRSEP)
        i--;
    size_t len = i + 1;
    if (len + 1 > QEV_PATH_LIMIT)
        return nullptr;
    std::memcpy(head, path, len);
    head[len] = '\0';
    return head;
}
