// The private directory: base temporary directory, user directory, program
// fingerprint (cache trailer or SHA-1) and the three forms given, shared per
// build ("cache-" + fingerprint) and per process ("temp-" + pid).
#pragma once

// 1 when `path` is a directory that we may write into, else 0.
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
// Checks that the user directory is a real directory owned by the effective
// user and closed to group and others. 0 when safe; otherwise prints a
// message naming it (prefixed by `progname`) and yields -1.
int check_user_dir(const char *progname, const char *dir);
// Chooses the private directory for the argument array `argv` (null
// terminated); sets QEV_TEMP and puts it in front of the search paths.
// nullptr when no base temporary directory qualifies, or (with a message)
// when the user directory cannot be created or is unsafe.
char *choose_private_dir(char *const argv[]);
