// Removal of a private directory at the end of a run.
#pragma once

// Removes `dir` when a clean start was requested and `dir` sits directly
// inside a "qev-" user directory; otherwise does nothing.
void finish_private_dir(const char *dir);
// Removes the tree below `dir`, depth first, then `dir`; symbolic links are
// removed, never followed. Yields the result of the final rmdir.
int remove_tree(const char *dir);
// Removes the tree `name` inside the open directory `dirfd` the same way,
// through descriptors only: each directory is opened relative to its parent
// without following a link and worked on only while it is still the one that
// was examined, so a directory exchanged for a link meanwhile leads nowhere
// outside. A link, at the top or inside, is unlinked. Yields the result of
// the final removal of `name` (-1 and errno after a failure).
int remove_tree_at(int dirfd, const char *name);
// Holds the per-run directory `name` (just made by us, "temp-<pid>" or
// "temp-<pid>-<n>") in the open user directory `userdir_fd` for as long as
// the process lives: opens it (no link followed), creates or opens its lock
// file (qev_cache_mark_name) relative to it and takes an exclusive lock,
// waiting, which tells a sweep that the run is alive. Both descriptors are
// not inherited by a program started with exec. Returns the lock's
// descriptor (to be kept open until the end) and the directory's in
// *dir_fd; -1 with errno EAGAIN when a sweep renamed the directory away
// before the lock was taken (the caller takes the next name); -1 with the
// errno of any other failure.
int hold_run(int userdir_fd, const char *name, int *dir_fd);
// Removes the per-run directories ("temp-<pid>", "temp-<pid>-<n>") in
// `userdir` that no run holds, left by runs that were killed; `keep` (a
// private directory of ours) stays. A run is dead when the exclusive lock
// on its lock file can be taken without waiting; a directory without a lock
// file (made by an earlier build, or by a run killed before it locked) only
// when its process is gone and the directory is more than a minute old. A
// dead one is renamed to "gone-<our pid>-<name>" under the lock, then
// removed.
void sweep_dead_runs(const char *userdir, const char *keep);
