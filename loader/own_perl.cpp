// The program's own perl: its link in the private directory, and how the
// launcher tells that it was started through one.
#include "own_perl.h"

#include "newstr.h"
#include "paths.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

const char qev_own_perl_name[] = "perl";

namespace {

// Temporary names of links in the making are told apart by this counter.
std::atomic<unsigned> link_counter{0};

// A leftover temporary name of an earlier process with our id is skipped;
// this many clashes in a row end the attempt.
constexpr int link_attempts = 100;

// The running program's file, through the kernel's own link to it.
constexpr char own_file[] = "/proc/self/exe";

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_own_perl(const char *path)
{
    if (!path || std::strcmp(path_tail(path), qev_own_perl_name) != 0)
        return false;
    struct stat link, target, self;
    return qev_sys.lstat(path, &link) == 0 && S_ISLNK(link.st_mode) &&
           qev_sys.stat(path, &target) == 0 && qev_sys.stat(own_file, &self) == 0 &&
           same_file(target, self);
}

// True when the link at `path` holds `program` already.
bool leads_to(const char *path, const char *program)
{
    size_t len = std::strlen(program);
    char *held = static_cast<char *>(qev_sys.malloc(len + 1));
    if (!held)
        return false;
    ssize_t n = qev_sys.readlink(path, held, len + 1);
    bool same = n >= 0 && static_cast<size_t>(n) == len && std::memcmp(held, program, len) == 0;
    qev_sys.free(held);
    return same;
}

} // namespace

int started_as_own_perl(const char *argv0)
{
    return is_own_perl(qev_sys.exec_path()) || is_own_perl(argv0) ? 1 : 0;
}

char *make_own_perl(const char *dir, const char *program)
{
    // Both absolute: $^X must name the link from any directory, and the
    // link must lead to the program from its own.
    if (!dir || dir[0] != QEV_DIRSEP || !program || program[0] != QEV_DIRSEP) {
        qev_set_errno(EINVAL);
        return nullptr;
    }
    char *path = qev_format("%s%s%s", dir, QEV_DIRSEP_STR, qev_own_perl_name);
    if (!path || leads_to(path, program))
        return path;
    // Anything but a link there is not ours to replace: the front-end of a
    // program that is itself named "perl", say.
    struct stat st;
    if (qev_sys.lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) {
        qev_sys.free(path);
        qev_set_errno(EEXIST);
        return nullptr;
    }
    long pid = static_cast<long>(qev_sys.getpid());
    for (int attempt = 0; attempt < link_attempts; ++attempt) {
        char *tmp = qev_format("%s%s.tmp-%ld-perl-%u", dir, QEV_DIRSEP_STR, pid, ++link_counter);
        if (!tmp)
            break;
        if (qev_sys.symlink(program, tmp) != 0) {
            int error = qev_errno();
            qev_sys.free(tmp);
            qev_set_errno(error);
            if (error == EEXIST)
                continue;
            break;
        }
        if (qev_sys.rename(tmp, path) == 0) {
            qev_sys.free(tmp);
            return path;
        }
        int error = qev_errno();
        qev_sys.unlink(tmp);
        qev_sys.free(tmp);
        qev_set_errno(error);
        break;
    }
    qev_sys.free(path);
    return nullptr;
}
