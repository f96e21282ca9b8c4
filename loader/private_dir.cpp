// The private directory: QEV_TEMP as given, "cache-" plus the program's
// fingerprint (shared by every start of one build), or "temp-" plus the
// process id (one run, removed at the end), inside the user directory
// "qev-" plus the user name under the first writable base directory.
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

const char *qev_user_dir = nullptr;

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

const char *base_temp_dir(void)
{
    for (const char *var : base_dir_vars) {
        const char *value = env_lookup(var, nullptr);
        if (value && value[0] && is_writable_dir(value))
            return value;
    }
    for (const char *dir : base_dir_fixed)
        if (is_writable_dir(dir))
            return dir;
    return nullptr;
}

// A real directory (no symbolic link) owned by the effective user and
// closed to group and others.
bool user_dir_is_safe(const char *dir)
{
    struct stat st;
    return dir && qev_sys.lstat(dir, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR &&
           st.st_uid == qev_sys.geteuid() && (st.st_mode & 077) == 0;
}

// Makes "<base>/qev-<user>" (mode 0700) when it is missing and checks it.
// 0 when it is usable, -1 when it is there but unsafe, else the error
// number of its creation.
int settle_user_dir(const char *userdir)
{
    if (!userdir)
        return ENOMEM;
    if (qev_sys.mkdir(userdir, 0700) != 0) {
        int error = qev_errno();
        if (error != EEXIST)
            return error;
    }
    return user_dir_is_safe(userdir) ? 0 : -1;
}

// The bases for a user directory that the usual one cannot be: places that
// no other account can write into, the per-user runtime directory first,
// then the cache folder of the home directory (made when missing, but only
// in a home directory of our own). nullptr when `which` has none.
char *fallback_base(int which)
{
    if (which == 0) {
        const char *runtime = env_lookup("XDG_RUNTIME_DIR", nullptr);
        return runtime && runtime[0] && is_writable_dir(runtime) ? qev_strdup(runtime) : nullptr;
    }
    const char *home = env_lookup("HOME", nullptr);
    struct stat st;
    if (!home || !home[0] || qev_sys.stat(home, &st) != 0 || st.st_uid != qev_sys.geteuid())
        return nullptr;
    char *cache = qev_format("%s%s.cache", home, QEV_DIRSEP_STR);
    if (cache && qev_sys.mkdir(cache, 0700) != 0 && qev_errno() != EEXIST) {
        qev_sys.free(cache);
        return nullptr;
    }
    if (cache && !is_writable_dir(cache)) {
        qev_sys.free(cache);
        return nullptr;
    }
    return cache;
}

// The user directory: "qev-<user>" under `base`, or when that one cannot be
// made or is unsafe, under the first fallback base where it passes, with
// one line saying so. nullptr (with one line) when no place passes.
char *settle_user_dir_or_fallback(const char *progname, const char *base, const char *user)
{
    char *userdir = qev_format("%s%s%s%s", base, QEV_DIRSEP_STR, "qev-", user);
    int why = settle_user_dir(userdir);
    if (why == 0)
        return userdir;
    for (int which = 0; which < 2; which++) {
        char *other_base = fallback_base(which);
        if (!other_base)
            continue;
        char *other = qev_format("%s%s%s%s", other_base, QEV_DIRSEP_STR, "qev-", user);
        qev_sys.free(other_base);
        if (other && settle_user_dir(other) == 0) {
            char error_text[64];
            std::snprintf(error_text, sizeof error_text, "creation failed, errno= %i", why);
            qev_errorf(qev_user_dir_fallback_message, progname, userdir ? userdir : "",
                       why < 0 ? unsafe_reason : error_text, other);
            qev_sys.free(userdir);
            return other;
        }
        qev_sys.free(other);
    }
    if (!userdir)
        return nullptr;
    if (why < 0)
        qev_errorf(qev_unsafe_user_dir_message, progname, userdir);
    else
        qev_errorf(qev_dir_creation_message, progname, userdir, why);
    qev_sys.free(userdir);
    return nullptr;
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
// or read.
char *shared_dir(const char *userdir, const char *file)
{
    if (!file)
        return nullptr;
    int fd = qev_sys.open(file, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    char fingerprint[42];
    bool known = read_cache_name(fd, fingerprint) || hash_file(fd, fingerprint);
    qev_sys.close(fd);
    if (!known)
        return nullptr;
    return qev_format("%s%scache-%s%s", userdir, QEV_DIRSEP_STR, fingerprint, "");
}

// "<userdir>/temp-<pid>", or on a clash "<userdir>/temp-<pid>-<n>", made
// with mode 0700. A failure other than a clash keeps the name; creating it
// again later reports it.
char *per_process_dir(const char *userdir)
{
    env_assign("QEV_CLEAN", "1");
    qev_clean_cache = 1;
    unsigned pid = static_cast<unsigned>(qev_sys.getpid());
    char *dir = qev_format("%s%stemp-%u%s", userdir, QEV_DIRSEP_STR, pid, "");
    for (unsigned counter = 1; dir; counter++) {
        if (qev_sys.mkdir(dir, 0700) == 0 || qev_errno() != EEXIST)
            break;
        qev_sys.free(dir);
        dir = qev_format("%s%stemp-%u-%u%s", userdir, QEV_DIRSEP_STR, pid, counter, "");
    }
    return dir;
}

} // namespace

int is_writable_dir(const char *path)
{
    struct stat st;
    if (!path || qev_sys.stat(path, &st) != 0)
        return 0;
    if ((st.st_mode & S_IFMT) != S_IFDIR)
        return 0;
    // Whoever may rename entries of the directory could put something of
    // theirs in place of our user directory between its check and its use:
    // the owner always, and group or others when they may write without the
    // sticky bit. Such a directory is passed over.
    if (st.st_uid != qev_sys.geteuid() && st.st_uid != 0)
        return 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return 0;
    return qev_sys.access(path, W_OK) == 0 ? 1 : 0;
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
    // The name becomes one path component; the file may be outside input
    // (an archive given on the command line), so a name that is empty or
    // would leave the user directory counts as no name.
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

char *choose_private_dir(char *const argv[])
{
    static char *const no_args[] = {nullptr};
    if (!argv)
        argv = no_args;
    const char *given = env_lookup("QEV_TEMP", nullptr);
    qev_user_dir = nullptr;
    if (given && given[0])
        return qev_strdup(given);

    char *user = user_name();
    const char *base = base_temp_dir();
    if (!base)
        qev_errorf(qev_no_base_dir_message, argv[0] ? argv[0] : "");
    if (!user || !base) {
        qev_sys.free(user);
        return nullptr;
    }
    char *userdir = settle_user_dir_or_fallback(argv[0] ? argv[0] : "", base, user);
    qev_sys.free(user);
    if (!userdir)
        return nullptr;

    const char *file = fingerprint_file(argv);
    char *dir = clean_requested() ? nullptr : shared_dir(userdir, file);
    if (!dir)
        dir = per_process_dir(userdir);
    if (!dir) {
        qev_sys.free(userdir);
        return nullptr;
    }
    qev_user_dir = userdir;

    env_assign("QEV_TEMP", dir);
    return dir;
}
