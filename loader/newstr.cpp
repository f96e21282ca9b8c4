/*
 * Builds strings in buffers of exactly the needed size; formatting measures before it prints, and
 * both copy functions share one path.
 */
#include "newstr.h"

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char *allocate(size_t len)
{
    char *s = static_cast<char *>(qev_sys.malloc(len));
    if (!s)
        qev_set_errno(ENOMEM);
    return s;
}

} // namespace

char *qev_format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Only measures: "%s/%s" with "/tmp" and "perl" gives 9, so 10 bytes are allocated.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    char *s = allocate(static_cast<size_t>(n) + 1);
    if (!s)
        return nullptr;
    // Measuring consumed the arguments, so the list must be restarted.
    va_start(ap, fmt);
    std::vsnprintf(s, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    return s;
}

char *qev_strndup(const char *s, size_t len)
{
    char *copy = allocate(len + 1);
    if (copy) {
        // Reads exactly len bytes, so s needs no terminator within them.
        std::memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

char *qev_strdup(const char *s) { return qev_strndup(s, std::strlen(s)); }
