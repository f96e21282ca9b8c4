// The private directory: base temporary directory, user directory, program
// fingerprint (cache trailer or SHA-1) and the three forms given, shared per
// build ("cache-" + fingerprint) and per process ("temp-" + pid).
#pragma once

#include <sys/types.h>

// 1 when `path` is a directory that we may write into and that no other
// account can rearrange: owned by us or by root, and not writable by group
// or others unless it has the sticky bit. Else 0.
int is_writable_dir(const char *path);
// Reads the cache name from the trailer at the end of the open file `fd`
// into out (at most 41 characters and a NUL). 1 when found, else 0; an empty
// name or one holding a path separator counts as none.
int read_cache_name(int fd, char out[42]);
// The failure to create a private directory or the user directory above it:
// program name, directory, error number.
extern const char qev_dir_creation_message[];
// No base directory qualifies: program name.
extern const char qev_no_base_dir_message[];
// The refusal of check_user_dir: program name, then the directory.
extern const char qev_unsafe_user_dir_message[];
// A user directory used in place of the usual one, which could not be made
// or is unsafe: program name, the usual one, why, the one used.
extern const char qev_user_dir_fallback_message[];
// The user directory that the last choose_private_dir settled and checked;
// nullptr when it took QEV_TEMP as given.
extern const char *qev_user_dir;
// Checks that the user directory is a real directory owned by the effective
// user and closed to group and others. 0 when safe; otherwise prints a
// message naming it (prefixed by `progname`) and yields -1.
int check_user_dir(const char *progname, const char *dir);
// Chooses the private directory for the argument array `argv` (null
// terminated); sets QEV_TEMP. The search-path variables (PATH,
// LD_LIBRARY_PATH and the like) stay as the user set them: the program's
// commands and libraries are found without them.
// When the user directory under the base directory cannot be made or is
// unsafe, the same name under $XDG_RUNTIME_DIR, else under $HOME/.cache, is
// used with one line of warning. nullptr when no base temporary directory
// qualifies, or (with a message) when no user directory passes.
char *choose_private_dir(char *const argv[]);

// The process id that follows PREFIX at the start of NAME (decimal, 1 to
// 2^31-1), with REST set to the first character after it; else 0.
pid_t pid_after_prefix(const char *name, const char *prefix, const char **rest);
