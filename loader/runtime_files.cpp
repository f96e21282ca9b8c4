// The runtime files: creation under a temporary name, writing from the
// embedded file table and publication under the final name.
//
// A runtime file only ever appears under its final name complete: it is
// written under a unique temporary name in the same directory and renamed
// into place. An interrupted start leaves at most a temporary file, which
// later starts ignore; a final file of another size (damaged) or a symbolic
// link in its place is replaced the same way; racing starts both succeed,
// the later rename replacing the earlier one's identical file. Before the
// rename the bytes written are checked against the checksum recorded when
// the launcher was built, so a damaged copy of the program never leaves a
// damaged runtime file for the intact program to reuse.
#include "runtime_files.h"

#include "crc32.h"
#include "platform.h"
#include "newstr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace {

const char create_failed[] = "%s: creation of %s failed (errno=%i)\n";

// Temporary names in use by this process are told apart by this counter.
std::atomic<unsigned> temp_counter{0};

// A leftover temporary file of an earlier process with our id is skipped;
// this many clashes in a row end the attempt with EEXIST.
constexpr int temp_attempts = 1000;

int fail(const char *prog, const char *path, int err)
{
    qev_errorf(create_failed, prog, path, err);
    qev_set_errno(err);
    return -1;
}

} // namespace

int create_runtime_file(const char *prog, const char *dir, const char *name,
                        uint32_t expected, char **path, char **tmp_path)
{
    *tmp_path = nullptr;
    *path = qev_format("%s/%s", dir, name);
    if (!*path) {
        qev_errorf("%s: creation of %s/%s failed (errno=%i)\n", prog, dir, name, ENOMEM);
        return -1;
    }

    // Present as a regular file of the expected size: an earlier start
    // wrote it. Its contents are not compared (reading libperl on every
    // start would cost more than the rest of the launcher): the directory is
    // named after a digest of this very build, and every start of it, a
    // damaged copy included, publishes only bytes that matched their
    // checksum.
    struct stat st;
    if (qev_sys.lstat(*path, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == static_cast<off_t>(expected))
        return -2;

    long pid = static_cast<long>(qev_sys.getpid());
    for (int attempt = 0; attempt < temp_attempts; ++attempt) {
        unsigned n = ++temp_counter;
        // Of fixed short length, whatever the final name: a final name may
        // take the whole 255 bytes of a directory entry.
        char *tmp = qev_format("%s/.tmp-%ld-%u", dir, pid, n);
        if (!tmp)
            return fail(prog, *path, ENOMEM);
        int fd = qev_sys.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd >= 0) {
            *tmp_path = tmp;
            return fd;
        }
        int err = qev_errno();
        qev_sys.free(tmp);
        if (err != EEXIST)
            return fail(prog, *path, err);
    }
    return fail(prog, *path, EEXIST);
}

namespace {

// Continues `crc` over the `len` bytes at file offset `at`, the bytes of
// every slot that they overlap taken as blanks.
uint32_t crc_as_built(uint32_t crc, const unsigned char *data, uint32_t at, uint32_t len,
                      const uint32_t *slots)
{
    static const unsigned char blank = ' ';
    uint32_t pos = at, end = at + len;
    for (; slots && slots[1] != 0; slots += 2) {
        uint32_t from = slots[0] > pos ? slots[0] : pos;
        uint32_t to = slots[0] + slots[1] < end ? slots[0] + slots[1] : end;
        if (from >= to)
            continue;
        crc = crc32_update(crc, data + (pos - at), from - pos);
        for (; from < to; ++from)
            crc = crc32_update(crc, &blank, 1);
        pos = to;
    }
    return crc32_update(crc, data + (pos - at), end - pos);
}

} // namespace

int write_runtime_file(int fd, const qev_chunk *table, uint32_t *crc, const uint32_t *slots)
{
    uint32_t sum = 0, at = 0;
    for (const qev_chunk *c = table; c->length != 0; ++c) {
        ssize_t n = qev_sys.write(fd, c->data, c->length);
        if (n != static_cast<ssize_t>(c->length))
            return -1;
        if (crc)
            sum = crc_as_built(sum, c->data, at, c->length, slots);
        at += c->length;
    }
    if (crc)
        *crc = sum;
    return 0;
}

int verify_runtime_file(const char *prog, const char *name, uint32_t recorded,
                        uint32_t written, const char *tmp_path)
{
    if (written == recorded)
        return 0;
    qev_sys.unlink(tmp_path);
    qev_errorf("%s: this program file is damaged (its embedded %s does not match its checksum); "
               "build or download it again\n",
               prog, name);
    return -1;
}

int publish_runtime_file(const char *prog, const char *tmp_path, const char *path)
{
    if (qev_sys.rename(tmp_path, path) == 0)
        return 0;
    int err = qev_errno();
    qev_sys.unlink(tmp_path);
    return fail(prog, path, err);
}
