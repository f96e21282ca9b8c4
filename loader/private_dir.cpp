// The private directory: QEV_TEMP as given, "cache-" plus the program's
// fingerprint (shared by every start of one build), or "temp-" plus the
// process id (one run, removed at the end), inside the user directory
// "qev-" plus the user name under the first writable base directory that
// no other account can rearrange, from "/" down. Below the base, the user
// directory and the private directory are made and opened relative to the
// directory that holds them, never through a link.
#include "private_dir.h"

#include "env.h"
#include "paths.h"
#include "platform.h"
#include "removal.h"
#include "newstr.h"
#include "sha1.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char qev_dir_creation_message[] =
    "%s: creation of private cache subdirectory %s failed (errno= %i)\n";

const char qev_no_base_dir_message[] =
    "%s: no writable directory for the private cache (tried QEV_TMPDIR, TMPDIR, TEMPDIR, TEMP, "
    "TMP, /tmp and the current directory)\n";

const char qev_unsafe_user_dir_message[] =
    "%s: refusing unsafe user directory %s (it must be a directory owned by you and closed to "
    "others)\n";

const char qev_user_dir_fallback_message[] = "%s: not using user directory %s (%s); using %s\n";

const char qev_global_temp_message[] =
    "%s: refusing QEV_GLOBAL_TEMP directory %s (it and every directory above it must be owned by you "
    "or root and closed to others)\n";

const char qev_unsafe_private_dir_message[] =
    "%s: refusing unsafe private directory %s (it must be a directory owned by you and closed to "
    "others)\n";

const char qev_damaged_cache_name_message[] =
    "%s: this program file is damaged (its cache name holds a control character); build or "
    "download it again\n";

const char qev_moved_private_dir_message[] =
    "%s: refusing private directory %s (it was moved or replaced while the program started)\n";

const char *qev_user_dir = nullptr;
int qev_user_dir_fd = -1;
int qev_private_dir_fd = -1;
int qev_private_dir_refused = 0;

namespace {

const char *const base_dir_vars[] = {"QEV_TMPDIR", "TMPDIR", "TEMPDIR", "TEMP", "TMP"};
const char *const base_dir_fixed[] = {"/tmp", "."};

const char unsafe_reason[] = "it must be a directory owned by you and closed to others";

// Trailer positions, counted back from the end of the file.
constexpr off_t trailer_tag_back = 18;  // "\0CACHE"
constexpr off_t trailer_name_back = 58; // the cache name block
constexpr size_t trailer_name_size = 41;
constexpr size_t hash_block = 32768;

// The ".qev" rule: a plain front-end program started with an archive.
constexpr char archive_program[] = "qevl";
constexpr char archive_suffix[] = ".qev";


bool ascii_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_nocase(const char *s, size_t len, const char *suffix, size_t suffix_len)
{
    if (len < suffix_len)
        return false;
    for (size_t i = 0; i < suffix_len; i++)
        if (ascii_lower(s[len - suffix_len + i]) != ascii_lower(suffix[i]))
            return false;
    return true;
}

// USER, else USERNAME, else the login name of the effective user, with
// every byte that is not an ASCII letter or digit made "_"; "SYSTEM" when
// none of them is there and not empty. (Two accounts started without those
// variables, by cron for instance, keep apart.) A variable that names
// another account of this system is passed over for the login name: root
// started with an inherited USER must not make, or be stopped by, that
// account's directory.
char *user_name(void)
{
    const char *name = env_lookup("USER", nullptr);
    if (!name || !name[0])
        name = env_lookup("USERNAME", nullptr);
    if (name && name[0]) {
        const struct passwd *named = qev_sys.getpwnam(name);
        if (named && named->pw_uid != qev_sys.geteuid())
            name = nullptr;
    }
    if (!name || !name[0]) {
        const struct passwd *account = qev_sys.getpwuid(qev_sys.geteuid());
        name = account ? account->pw_name : nullptr;
    }
    if (!name || !name[0])
        name = "SYSTEM";
    char *copy = qev_strdup(name);
    for (char *p = copy; p && *p; p++)
        if (!ascii_alnum(*p))
            *p = '_';
    return copy;
}

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where the private directory is made and opened: the open directory that
// holds it (the user directory, or the real parent of the directory given
// in QEV_GLOBAL_TEMP, which is then ours to close) and its name there.
int private_parent_fd = -1;
char *private_name = nullptr;
bool private_given = false;
// The lock that marks our per-run directory as in use, held until the
// process ends.
int run_lock_fd = -1;

bool is_dir(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFDIR; }

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whoever may rename the entries of a directory could put something of
// theirs in place of what we checked there: its owner always, and group or
// others when they may write without the sticky bit. True when that is only
// we or root.
bool closed_to_others(const struct stat &st)
{
    if (st.st_uid != qev_sys.geteuid() && st.st_uid != 0)
        return false;
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

// A real directory of ours with none of `open_bits` in its mode (077:
// closed to group and others; S_IWGRP | S_IWOTH: not writable by them).
bool ours_and_closed(const struct stat &st, mode_t open_bits)
{
    return is_dir(st) && st.st_uid == qev_sys.geteuid() && (st.st_mode & open_bits) == 0;
}

// True when every directory from "/" down to `real`, an absolute path
// without links, "." or "..", is a real directory (looked at without
// following a link) that no other account can rearrange: nobody else can
// then put anything in place of a directory on the way. The status of
// `real` itself goes to *last.
bool chain_is_closed(const char *real, struct stat *last)
{
    if (!real || real[0] != QEV_DIRSEP)
        return false;
    char *prefix = qev_strdup(real);
    struct stat st;
    bool closed = prefix && qev_sys.lstat(QEV_DIRSEP_STR, &st) == 0 && is_dir(st) && closed_to_others(st);
    size_t len = std::strlen(real);
    for (size_t i = 1; closed && i <= len; i++) {
        if ((i < len && real[i] != QEV_DIRSEP) || real[i - 1] == QEV_DIRSEP)
            continue;
        prefix[i] = '\0';
        closed = qev_sys.lstat(prefix, &st) == 0 && is_dir(st) && closed_to_others(st);
        prefix[i] = real[i];
    }
    qev_sys.free(prefix);
    if (closed && last)
        *last = st;
    return closed;
}

// The real path of the first usable base directory (a new string), or
// nullptr.
char *base_temp_dir(void)
{
    char *real = nullptr;
    for (const char *var : base_dir_vars) {
        const char *value = env_lookup(var, nullptr);
        if (value && value[0] && is_writable_dir(value, &real))
            return real;
    }
    for (const char *dir : base_dir_fixed)
        if (is_writable_dir(dir, &real))
            return real;
    return nullptr;
}

// A real directory (no symbolic link) owned by the effective user and
// closed to group and others.
bool user_dir_is_safe(const char *dir)
{
    struct stat st;
    return dir && qev_sys.lstat(dir, &st) == 0 && ours_and_closed(st, 077);
}

// Makes the user directory `name` (mode 0700) in the base directory `base`
// when it is missing, opens it relative to the base without following a
// link and checks what was opened. 0 with its descriptor in *fd when it is
// usable, -1 when it is there but unsafe, else the error number of its
// creation or opening.
int settle_user_dir(const char *base, const char *name, int *fd)
{
    if (!base || !name)
        return ENOMEM;
    int base_fd = qev_sys.open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (base_fd < 0)
        return qev_errno();
    int error = 0;
    if (qev_sys.mkdirat(base_fd, name, 0700) != 0 && qev_errno() != EEXIST)
        error = qev_errno();
    int dir_fd = error ? -1 : qev_sys.openat(base_fd, name, dir_flags, 0);
    if (!error && dir_fd < 0)
        error = qev_errno() == ELOOP || qev_errno() == ENOTDIR ? -1 : qev_errno();
    qev_sys.close(base_fd);
    if (error)
        return error;
    struct stat st;
    if (qev_sys.fstat(dir_fd, &st) != 0 || !ours_and_closed(st, 077)) {
        qev_sys.close(dir_fd);
        return -1;
    }
    *fd = dir_fd;
    return 0;
}

// The bases for a user directory that the usual one cannot be: places that
// no other account can write into, the per-user runtime directory first,
// then the cache folder of the home directory (made when missing, but only
// in a home directory of our own that no other account can rearrange). The
// real path (a new string), or nullptr when `which` has none.
char *fallback_base(int which)
{
    char *real = nullptr;
    if (which == 0) {
        const char *runtime = env_lookup("XDG_RUNTIME_DIR", nullptr);
        return runtime && runtime[0] && is_writable_dir(runtime, &real) ? real : nullptr;
    }
    const char *home = env_lookup("HOME", nullptr);
    char *real_home = home && home[0] ? qev_sys.realpath(home) : nullptr;
    struct stat st;
    bool ours = real_home && chain_is_closed(real_home, &st) && st.st_uid == qev_sys.geteuid();
    char *cache = ours ? qev_format("%s%s.cache", real_home, QEV_DIRSEP_STR) : nullptr;
    qev_sys.free(real_home);
    if (!cache)
        return nullptr;
    bool usable = (qev_sys.mkdir(cache, 0700) == 0 || qev_errno() == EEXIST) && is_writable_dir(cache, &real);
    qev_sys.free(cache);
    return usable ? real : nullptr;
}

// The user directory: "qev-<user>" under `base`, or when that one cannot be
// made or is unsafe, under the first fallback base where it passes, with
// one line saying so; its descriptor in *fd. nullptr (with one line) when no
// place passes.
char *settle_user_dir_or_fallback(const char *progname, const char *base, const char *user, int *fd)
{
    char *name = qev_format("qev-%s", user);
    char *userdir = qev_format("%s%s%s", base, QEV_DIRSEP_STR, name ? name : "");
    int why = userdir ? settle_user_dir(base, name, fd) : ENOMEM;
    if (why == 0) {
        qev_sys.free(name);
        return userdir;
    }
    for (int which = 0; which < 2; which++) {
        char *other_base = fallback_base(which);
        if (!other_base)
            continue;
        char *other = qev_format("%s%s%s", other_base, QEV_DIRSEP_STR, name ? name : "");
        bool usable = other && settle_user_dir(other_base, name, fd) == 0;
        qev_sys.free(other_base);
        if (usable) {
            char error_text[64];
            std::snprintf(error_text, sizeof error_text, "creation failed, errno= %i", why);
            qev_errorf(qev_user_dir_fallback_message, progname, userdir ? userdir : "",
                       why < 0 ? unsafe_reason : error_text, other);
            qev_sys.free(userdir);
            qev_sys.free(name);
            return other;
        }
        qev_sys.free(other);
    }
    qev_sys.free(name);
    if (!userdir)
        return nullptr;
    if (why < 0)
        qev_errorf(qev_unsafe_user_dir_message, progname, userdir);
    else
        qev_errorf(qev_dir_creation_message, progname, userdir, why);
    qev_sys.free(userdir);
    return nullptr;
}

// Lets go of the directories that an earlier choice held (the run's lock
// stays: it is the run's until the process ends).
void release_held_dirs(void)
{
    if (qev_private_dir_fd >= 0)
        qev_sys.close(qev_private_dir_fd);
    if (private_given && private_parent_fd >= 0)
        qev_sys.close(private_parent_fd);
    if (qev_user_dir_fd >= 0)
        qev_sys.close(qev_user_dir_fd);
    qev_private_dir_fd = private_parent_fd = qev_user_dir_fd = -1;
    qev_sys.free(private_name);
    private_name = nullptr;
    private_given = false;
    qev_private_dir_refused = 0;
}

// The private directory `dir` is to be made and opened as `name` in
// `parent_fd`.
void place_private_dir(int parent_fd, const char *name, bool given)
{
    private_parent_fd = parent_fd;
    private_name = qev_strdup(name);
    private_given = given;
}

} // namespace

pid_t pid_after_prefix(const char *name, const char *prefix, const char **rest)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0)
        return 0;
    const char *p = name + n;
    long long pid = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && pid <= 0x7fffffff)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || pid <= 0 || pid > 0x7fffffff)
        return 0;
    *rest = p;
    return static_cast<pid_t>(pid);
}

namespace {

// The file whose fingerprint names the shared directory: our own program,
// or the archive that a plain front-end program was given.
const char *fingerprint_file(char *const argv[])
{
    const char *file = argv[0];
    const char *path = env_lookup("PATH", nullptr);
    if (path) {
        char *list = qev_strdup(path);
        file = locate_program(argv[0], list);
        qev_sys.free(list);
    }
    if (!file || !argv[0] || !argv[1])
        return file;

    size_t len = std::strlen(file);
    size_t prog_len = sizeof archive_program - 1;
    bool is_archive_program = ends_with_nocase(file, len, archive_program, prog_len) &&
                              (len == prog_len || file[len - prog_len - 1] == QEV_DIRSEP);
    size_t arg_len = std::strlen(argv[1]);
    if (is_archive_program &&
        ends_with_nocase(argv[1], arg_len, archive_suffix, sizeof archive_suffix - 1))
        return argv[1];
    return file;
}

bool read_exactly(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = qev_sys.read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// SHA-1 of the whole file as 40 hexadecimal digits; false on a read error.
bool hash_file(int fd, char out[41])
{
    if (qev_sys.lseek(fd, 0, SEEK_SET) != 0)
        return false;
    char *buf = static_cast<char *>(qev_sys.malloc(hash_block));
    if (!buf)
        return false;
    qev_sha1 ctx;
    sha1_init(&ctx);
    ssize_t n;
    while ((n = qev_sys.read(fd, buf, hash_block)) > 0)
        sha1_update(&ctx, buf, static_cast<size_t>(n));
    qev_sys.free(buf);
    if (n < 0)
        return false;
    unsigned char digest[20];
    sha1_final(&ctx, digest);
    sha1_hex(digest, out);
    return true;
}

// "<userdir>/cache-<fingerprint>", or nullptr when the file cannot be opened
// or read, or when its cache name is damaged (*damaged is then true).
char *shared_dir(const char *userdir, const char *file, bool *damaged)
{
    if (!file)
        return nullptr;
    int fd = qev_sys.open(file, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    char fingerprint[42];
    int named = read_cache_name(fd, fingerprint);
    *damaged = named < 0;
    bool known = named > 0 || (named == 0 && hash_file(fd, fingerprint));
    qev_sys.close(fd);
    if (!known)
        return nullptr;
    return qev_format("%s%scache-%s%s", userdir, QEV_DIRSEP_STR, fingerprint, "");
}

// "<userdir>/temp-<pid>", or on a clash "<userdir>/temp-<pid>-<n>", made
// with mode 0700 in the open user directory and held as in use for as long
// as we run; one that a sweep took away before it was held counts as a
// clash. A failure other than a clash keeps the name; creating it again
// later reports it.
char *per_process_dir(const char *userdir)
{
    env_assign("QEV_CLEAN", "1");
    qev_clean_cache = 1;
    unsigned pid = static_cast<unsigned>(qev_sys.getpid());
    for (unsigned counter = 0;; counter++) {
        char name[32];
        if (counter == 0)
            std::snprintf(name, sizeof name, "temp-%u", pid);
        else
            std::snprintf(name, sizeof name, "temp-%u-%u", pid, counter);
        char *dir = qev_format("%s%s%s", userdir, QEV_DIRSEP_STR, name);
        if (!dir)
            return nullptr;
        if (qev_sys.mkdirat(qev_user_dir_fd, name, 0700) != 0) {
            if (qev_errno() != EEXIST)
                return dir;
            qev_sys.free(dir);
            continue;
        }
        int dir_fd = -1;
        int lock = hold_run(qev_user_dir_fd, name, &dir_fd);
        if (lock >= 0) {
            if (run_lock_fd >= 0)
                qev_sys.close(run_lock_fd);
            run_lock_fd = lock;
            qev_private_dir_fd = dir_fd;
            return dir;
        }
        if (qev_errno() != EAGAIN)
            return dir;
        qev_sys.free(dir);
    }
}

} // namespace

int is_writable_dir(const char *path, char **real)
{
    char *resolved = path ? qev_sys.realpath(path) : nullptr;
    bool usable = resolved && chain_is_closed(resolved, nullptr) && qev_sys.access(resolved, W_OK) == 0;
    if (usable && real) {
        *real = resolved;
        return 1;
    }
    qev_sys.free(resolved);
    return usable ? 1 : 0;
}

int read_cache_name(int fd, char out[42])
{
    char tag[6];
    if (qev_sys.lseek(fd, -trailer_tag_back, SEEK_END) < 0 || !read_exactly(fd, tag, sizeof tag))
        return 0;
    if (std::memcmp(tag, "\0CACHE", sizeof tag) != 0)
        return 0;
    if (qev_sys.lseek(fd, -trailer_name_back, SEEK_END) < 0 ||
        !read_exactly(fd, out, trailer_name_size))
        return 0;
    out[trailer_name_size] = '\0';
    // The name becomes one path component, which the launcher and the
    // bootstrap must read alike: a control character (a line break cuts
    // the name short for a reader of lines) means a damaged file. The file
    // may be outside input (an archive given on the command line), so a
    // name that is empty or would leave the user directory counts as no
    // name.
    for (const char *p = out; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return -1;
    if (!out[0] || std::strchr(out, QEV_DIRSEP))
        return 0;
    return 1;
}

int check_user_dir(const char *progname, const char *dir)
{
    if (user_dir_is_safe(dir))
        return 0;
    qev_errorf(qev_unsafe_user_dir_message, progname ? progname : "", dir ? dir : "");
    return -1;
}

int settle_given_dir(const char *progname, const char *dir, char **real)
{
    release_held_dirs();
    size_t len = std::strlen(dir);
    while (len > 1 && dir[len - 1] == QEV_DIRSEP)
        len--;
    size_t at = len;
    while (at > 0 && dir[at - 1] != QEV_DIRSEP)
        at--;
    char *parent = at == 0 ? qev_strdup(".") : qev_strndup(dir, at > 1 ? at - 1 : 1);
    char *real_parent = parent ? qev_sys.realpath(parent) : nullptr;
    int error = real_parent ? 0 : parent && qev_errno() ? qev_errno() : ENOMEM;
    qev_sys.free(parent);
    char *name = qev_strndup(dir + at, len - at);
    if (!name && !error)
        error = ENOMEM;
    struct stat chain, st;
    bool closed = !error && name[0] && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
                  chain_is_closed(real_parent, &chain);
    int parent_fd = closed ? qev_sys.open(real_parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0) : -1;
    if (closed && parent_fd < 0)
        error = qev_errno();
    closed = closed && parent_fd >= 0 && qev_sys.fstat(parent_fd, &st) == 0 && same_file(st, chain);
    // The directory itself, when it is there, as open_private_dir will
    // check it once opened.
    if (closed && qev_sys.fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        closed = ours_and_closed(st, S_IWGRP | S_IWOTH);
    if (!closed) {
        if (parent_fd >= 0)
            qev_sys.close(parent_fd);
        qev_sys.free(real_parent);
        qev_sys.free(name);
        if (error)
            return error;
        qev_errorf(qev_global_temp_message, progname ? progname : "", dir);
        qev_private_dir_refused = 1;
        return -1;
    }
    size_t rlen = std::strlen(real_parent);
    *real = qev_format("%s%s%s", real_parent, real_parent[rlen - 1] == QEV_DIRSEP ? "" : QEV_DIRSEP_STR, name);
    qev_sys.free(real_parent);
    place_private_dir(parent_fd, name, true);
    qev_sys.free(name);
    return *real ? 0 : ENOMEM;
}

int open_private_dir(const char *progname, const char *dir)
{
    if (private_parent_fd < 0 || !private_name)
        return ENOENT;
    struct stat st;
    if (qev_sys.fstatat(private_parent_fd, private_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (qev_errno() != ENOENT)
            return qev_errno();
        if (qev_sys.mkdirat(private_parent_fd, private_name, 0700) != 0 && qev_errno() != EEXIST)
            return qev_errno();
    }
    int fd = qev_sys.openat(private_parent_fd, private_name, dir_flags, 0);
    if (fd < 0 && qev_errno() != ELOOP && qev_errno() != ENOTDIR)
        return qev_errno();
    if (fd < 0 || qev_sys.fstat(fd, &st) != 0 || !ours_and_closed(st, S_IWGRP | S_IWOTH)) {
        if (fd >= 0)
            qev_sys.close(fd);
        qev_errorf(private_given ? qev_global_temp_message : qev_unsafe_private_dir_message,
                   progname ? progname : "", dir ? dir : "");
        qev_private_dir_refused = 1;
        return -1;
    }
    if (qev_private_dir_fd >= 0)
        qev_sys.close(qev_private_dir_fd);
    qev_private_dir_fd = fd;
    return 0;
}

int private_dir_still_held(const char *progname, const char *dir)
{
    struct stat held, named;
    if (qev_private_dir_fd >= 0 && qev_sys.fstat(qev_private_dir_fd, &held) == 0 && dir &&
        qev_sys.stat(dir, &named) == 0 && same_file(held, named))
        return 0;
    qev_errorf(qev_moved_private_dir_message, progname ? progname : "", dir ? dir : "");
    return -1;
}

char *choose_private_dir(char *const argv[])
{
    static char *const no_args[] = {nullptr};
    if (!argv)
        argv = no_args;
    const char *prog = argv[0] ? argv[0] : "";
    const char *given = env_lookup("QEV_TEMP", nullptr);
    qev_user_dir = nullptr;
    if (given && given[0]) {
        char *real = nullptr;
        int error = settle_given_dir(prog, given, &real);
        if (error > 0)
            qev_errorf(qev_dir_creation_message, prog, given, error);
        if (error != 0)
            return nullptr;
        env_assign("QEV_TEMP", real);
        return real;
    }
    release_held_dirs();

    char *user = user_name();
    char *base = base_temp_dir();
    if (!base)
        qev_errorf(qev_no_base_dir_message, prog);
    int user_fd = -1;
    char *userdir = user && base ? settle_user_dir_or_fallback(prog, base, user, &user_fd) : nullptr;
    qev_sys.free(user);
    qev_sys.free(base);
    if (!userdir)
        return nullptr;
    qev_user_dir_fd = user_fd;

    const char *file = fingerprint_file(argv);
    bool damaged = false;
    char *dir = clean_requested() ? nullptr : shared_dir(userdir, file, &damaged);
    if (damaged) {
        qev_errorf(qev_damaged_cache_name_message, prog);
        qev_private_dir_refused = 1;
    }
    else if (!dir) {
        dir = per_process_dir(userdir);
    }
    if (!dir) {
        qev_sys.free(userdir);
        return nullptr;
    }
    qev_user_dir = userdir;
    place_private_dir(qev_user_dir_fd, path_tail(dir), false);

    env_assign("QEV_TEMP", dir);
    return dir;
}
