// The private directory: base temporary directory, user directory, program
// fingerprint (cache trailer or SHA-1) and the three forms given, shared per
// build ("cache-" + fingerprint) and per process ("temp-" + pid).
#pragma once

#include <sys/types.h>

// 1 when `path` is a directory that we may write into and that no other
// account can rearrange: its real path (every link, "." and ".." resolved)
// is looked at from "/" down, and every directory on it, itself included,
// is owned by us or by root and not writable by group or others unless it
// has the sticky bit. Else 0. With `real`, the real path is stored there (a
// new string) when the answer is 1: what is built on the directory goes by
// that path, through the directories that were checked.
int is_writable_dir(const char *path, char **real = nullptr);
// Reads the cache name from the trailer at the end of the open file `fd`
// into out (at most 41 characters and a NUL). 1 when found, else 0; an empty
// name or one holding a path separator counts as none. -1 when the name
// holds a control character (below 0x20, or 0x7f): the file is damaged.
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
// A directory given in QEV_GLOBAL_TEMP that fails settle_given_dir: program
// name, the directory as given.
extern const char qev_global_temp_message[];
// A private directory in the user directory that open_private_dir found
// unsafe: program name, directory.
extern const char qev_unsafe_private_dir_message[];
// A cache name that read_cache_name found damaged: program name.
extern const char qev_damaged_cache_name_message[];
// The refusal of private_dir_still_held: program name, directory.
extern const char qev_moved_private_dir_message[];
// The user directory that the last choose_private_dir settled and checked;
// nullptr when it took QEV_TEMP as given.
extern const char *qev_user_dir;
// The open user directory (not inherited by exec), -1 when none is held.
extern int qev_user_dir_fd;
// The open private directory that open_private_dir (or the making of a
// per-run directory) holds (not inherited by exec), -1 when none is.
extern int qev_private_dir_fd;
// 1 when the last choice refused the start with a line of its own (a
// damaged program file, an unsafe QEV_GLOBAL_TEMP or private directory):
// the caller ends with status 255 and says nothing more.
extern int qev_private_dir_refused;
// Checks that the user directory is a real directory owned by the effective
// user and closed to group and others. 0 when safe; otherwise prints a
// message naming it (prefixed by `progname`) and yields -1.
int check_user_dir(const char *progname, const char *dir);
// Settles QEV_TEMP as given by the user (QEV_GLOBAL_TEMP) as the private
// directory `dir`: the real path of its parent directory must pass the rule
// of is_writable_dir (writable or not), and the directory itself, when it is
// there, must be a real directory (not a link) of ours that group and others
// cannot write into. 0 with the real path of the directory in *real (a new
// string), its parent held for open_private_dir; -1 after the one line of
// refusal (qev_global_temp_message); else the error number of resolving
// its parent (the caller reports the creation failure).
int settle_given_dir(const char *progname, const char *dir, char **real);
// Makes the private directory `dir` that choose_private_dir or
// settle_given_dir named, when it is missing (mode 0700), relative to the
// open directory that holds it; opens it without following a link and
// checks what was opened: a real directory of ours that group and others
// cannot write into. Its descriptor goes to qev_private_dir_fd (one held
// before is let go), so a directory renamed away since it was named gives
// way to the one at its name. 0; -1 after one line of refusal; else the
// error number of its creation or opening (the caller reports it).
int open_private_dir(const char *progname, const char *dir);
// 0 when the path `dir` still leads to the private directory held in
// qev_private_dir_fd (a program started by a path in it starts from there);
// otherwise prints one line (qev_moved_private_dir_message) and yields -1.
int private_dir_still_held(const char *progname, const char *dir);
// Chooses the private directory for the argument array `argv` (null
// terminated); sets QEV_TEMP. A base directory is taken by its real path,
// and the user directory is made and opened relative to it (its descriptor
// in qev_user_dir_fd); a per-run directory is made and held in it (see
// hold_run); the shared one is left to open_private_dir. A directory given
// in QEV_TEMP goes through settle_given_dir, and QEV_TEMP becomes its real
// path. The search-path variables (PATH, LD_LIBRARY_PATH and the like) stay
// as the user set them: the program's commands and libraries are found
// without them.
// When the user directory under the base directory cannot be made or is
// unsafe, the same name under $XDG_RUNTIME_DIR, else under $HOME/.cache, is
// used with one line of warning. nullptr when no base temporary directory
// qualifies, or (with a message) when no user directory passes, the
// directory given is refused or the program file's cache name is damaged
// (those two set qev_private_dir_refused).
char *choose_private_dir(char *const argv[]);

// The process id that follows PREFIX at the start of NAME (decimal, 1 to
// 2^31-1), with REST set to the first character after it; else 0.
pid_t pid_after_prefix(const char *name, const char *prefix, const char **rest);
