// The process environment array and the variable protocol of the QEV_
// family: lookup, assignment and removal by name, the cached clean request
// and the start-up preparation with the clean slot.
#pragma once

// Patchable text in constant data: "__ENV_QEV_CLEAN__" and 15 blanks, NUL.
// A packing tool overwrites bytes 17 to 31 with "QEV_CLEAN=" and a value of
// five characters. It is read at run time, never folded at build time.
extern const volatile char qev_clean_slot[33];

// "QEV_AS_PERL": set to "1" by a launcher started as the program's own
// perl, for its child; removed by the start-up preparation.
extern const char qev_as_perl_variable[];

// Clean-request cache: -1 not yet known, then 0 or 1 (see clean_requested).
extern int qev_clean_cache;
// Set once the environment array has been copied into our own allocation.
extern int qev_env_owned;

// Value of the first entry named `name` (only the part before its first '='
// counts), or nullptr. Stores the entry's index in *index when given.
const char *env_lookup(const char *name, int *index);
// 0, or -1 when memory runs out (the array is then unchanged).
int env_assign(const char *name, const char *value);
// Removes every entry of the name.
void env_remove(const char *name);
// 1 when QEV_CLEAN is set, not empty and does not begin with '0'; cached.
int clean_requested(void);
// The start-up preparation, reading this build's clean slot.
void prepare_environment(void);
// The same with another slot (33 bytes), for tests of the patched forms.
void prepare_environment_with_slot(const volatile char *slot);
