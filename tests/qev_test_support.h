// Test support for the shared routines: a private environment array per
// test, temporary directories, file helpers and capture of the standard
// error stream.
#pragma once

#include "env.h"
#include "platform.h"
#include "sys_override.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qev_test {

// The routines keep what they allocate for the whole process (environment
// entries, paths). Tests install and drop many environments, so every block
// handed out through the table is remembered here: it stays reachable and
// the leak checker of the sanitized build does not report it.
inline std::vector<void *> &kept_blocks()
{
    static auto *blocks = new std::vector<void *>;
    return *blocks;
}
inline void *keeping_malloc(size_t len)
{
    void *p = std::malloc(len);
    if (p)
        kept_blocks().push_back(p);
    return p;
}
inline void *keeping_realloc(void *old, size_t len)
{
    void *p = std::realloc(old, len);
    if (p)
        kept_blocks().push_back(p);
    return p;
}

// Installs an environment array of its own for one scope and puts back the
// process's array, the ownership flag, the clean-request cache and the
// platform table afterwards.
class TestEnv {
public:
    explicit TestEnv(std::initializer_list<std::string> entries = {})
        : saved_env_(qev_environ_get()), saved_owned_(qev_env_owned),
          saved_cache_(qev_clean_cache)
    {
        qev_sys.malloc = keeping_malloc;
        qev_sys.realloc = keeping_realloc;
        for (const std::string &e : entries)
            storage_.push_back(e);
        for (std::string &s : storage_)
            array_.push_back(s.data());
        array_.push_back(nullptr);
        qev_environ_set(array_.data());
        qev_env_owned = 0;
        qev_clean_cache = -1;
    }
    ~TestEnv()
    {
        qev_environ_set(saved_env_);
        qev_env_owned = saved_owned_;
        qev_clean_cache = saved_cache_;
    }
    TestEnv(const TestEnv &) = delete;
    TestEnv &operator=(const TestEnv &) = delete;

    // The array as installed (before any growth).
    char **installed() { return array_.data(); }

    // The current environment, entry by entry.
    static std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (char **e = qev_environ_get(); e && *e; e++)
            out.emplace_back(*e);
        return out;
    }

    // Value of a variable, or nothing.
    static std::optional<std::string> get(const char *name)
    {
        const char *v = env_lookup(name, nullptr);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

private:
    SysOverride sys_;
    char **saved_env_;
    int saved_owned_;
    int saved_cache_;
    std::deque<std::string> storage_;
    std::vector<char *> array_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qev-unit-XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes for test files.
inline std::string pseudo_random_bytes(size_t len, uint32_t seed = 1)
{
    std::string out(len, '\0');
    for (size_t i = 0; i < len; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

// `sha1sum` of a file, 40 hexadecimal digits. The shell may see a test's
// environment, so the command names its own search path.
inline std::string sha1sum_of(const std::string &path)
{
    std::string cmd = "PATH=/usr/bin:/bin sha1sum '" + path + "'";
    FILE *pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return "";
    char buf[41] = {};
    size_t n = std::fread(buf, 1, 40, pipe);
    ::pclose(pipe);
    return std::string(buf, n);
}

// Captures what is written to file descriptor 2 for one scope.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600);
        file_ = fd;
        ::dup2(fd, 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written so far; ends the capture.
    std::string text()
    {
        restore();
        std::string out;
        if (file_ < 0)
            return out;
        ::lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(file_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        ::close(file_);
        file_ = -1;
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    TempDir dir_;
    int saved_ = -1;
    int file_ = -1;
};

// printf into a std::string, for expected messages.
template <typename... Args> std::string format(const char *fmt, Args... args)
{
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

} // namespace qev_test
