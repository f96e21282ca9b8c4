// Removal of a private directory at the end of a run.
#pragma once

// Removes `dir` when a clean start was requested and `dir` sits directly
// inside a "qev-" user directory; otherwise does nothing.
void finish_private_dir(const char *dir);
// Removes the tree below `dir`, depth first, then `dir`; symbolic links are
// removed, never followed. Yields the result of the final rmdir.
int remove_tree(const char *dir);
// Removes the per-process directories ("temp-<pid>", "temp-<pid>-<n>") in
// `userdir` whose process no longer exists, left by runs that were killed;
// `keep` (a private directory of ours) stays.
void sweep_dead_runs(const char *userdir, const char *keep);
