// New strings for the shared routines, allocated through the platform table
// and living until the process ends (or until the caller frees them).
#pragma once
#include <cstddef>

// A new string formatted like printf; nullptr (errno ENOMEM) when memory
// runs out.
char *qev_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A copy of `s`; nullptr (errno ENOMEM) when memory runs out.
char *qev_strdup(const char *s);
// A copy of the first `len` bytes of `s`, terminated.
char *qev_strndup(const char *s, size_t len);
