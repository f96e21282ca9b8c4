// The age of the shared per-build directories ("cache-" + fingerprint):
// every start holds its cache for as long as it runs and marks it used; now
// and then a start removes the user's caches that nobody used for a while.
#pragma once

#include <ctime>

// The file in each cache whose lock means "in use" and whose modification
// time is its last use.
extern const char qev_cache_mark_name[];
// The file in the user directory whose modification time is the last
// removal of old caches.
extern const char qev_sweep_stamp_name[];

// Makes `dir` when it is missing and holds it: a shared lock on its mark,
// opened without being inherited and kept until the process ends. Marks it
// used when the mark is new or an hour old or more, and then sets *renewed
// to 1 (else 0): the moment to look for old caches, so that a warm start
// costs no more than the mark. A cache that a removal renamed away
// meanwhile is made afresh. The descriptor of the mark, or -1 when the
// cache cannot be held (the start goes on without).
int hold_cache(const char *dir, int *renewed);

// The age in seconds after which an unused cache goes: QEV_GLOBAL_CACHE_DAYS
// whole days, 30 when it is unset or not a whole number; 0 (never) when it
// is 0.
long long cache_max_age(void);

// Once a day at most (the stamp in `userdir` older than a day, renewed
// first): removes the caches in `userdir` ("cache-" and 40 hexadecimal
// digits, real directories of ours) whose mark is older than
// cache_max_age(), unless a start holds them; `keep` (our own) stays. Also
// removes what a removal killed halfway left behind ("gone-<pid>-" trees of
// caches and of the directories of dead runs). Failures are silent.
void sweep_old_caches(const char *userdir, const char *keep);
