// The runtime files: creation under a temporary name, writing from the
// embedded file table (decompressed piece by piece) and publication under
// the final name.
//
// A runtime file only ever appears under its final name complete: it is
// written under a unique temporary name in the same directory and renamed
// into place. An interrupted start leaves at most a temporary file, which
// later starts ignore; a final file of another size (damaged) or a symbolic
// link in its place is replaced the same way; racing starts both succeed,
// the later rename replacing the earlier one's identical file. Before the
// rename the bytes written are checked against the checksum recorded when
// the launcher was built, so a damaged copy of the program never leaves a
// damaged runtime file for the intact program to reuse. Everything is done
// relative to the open private directory, so that what is checked, written
// and renamed is in the directory that was checked, whatever happens to its
// path meanwhile. The first file, the child, is started by its path, once
// that path is seen to lead to the directory held.
#include "runtime_files.h"

#include "crc32.h"
#include "platform.h"
#include "private_dir.h"
#include "newstr.h"

#define ZSTD_STATIC_LINKING_ONLY   // the decoder's allocator
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

int create_runtime_file(const char *prog, int dir_fd, const char *dir, const char *name,
                        uint32_t expected, char **path, char **tmp_name)
{
    *tmp_name = nullptr;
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
    if (qev_sys.fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == static_cast<off_t>(expected))
        return -2;

    long pid = static_cast<long>(qev_sys.getpid());
    for (int attempt = 0; attempt < temp_attempts; ++attempt) {
        unsigned n = ++temp_counter;
        // Of fixed short length, whatever the final name: a final name may
        // take the whole 255 bytes of a directory entry.
        char *tmp = qev_format(".tmp-%ld-%u", pid, n);
        if (!tmp)
            return fail(prog, *path, ENOMEM);
        int fd = qev_sys.openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd >= 0) {
            *tmp_name = tmp;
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
        if (n != static_cast<ssize_t>(c->length)) {
            // Less written without an error: no room for the rest.
            if (n >= 0)
                qev_set_errno(ENOSPC);
            return -1;
        }
        if (crc)
            sum = crc_as_built(sum, c->data, at, c->length, slots);
        at += c->length;
    }
    if (crc)
        *crc = sum;
    return 0;
}

namespace {

// The decoder allocates through the platform layer.
void *zstd_alloc(void *, size_t len) { return qev_sys.malloc(len); }
void zstd_free(void *, void *p) { qev_sys.free(p); }

// The window the frames are made with (see tools/embed.pl): a frame that
// asks for more is damaged, and never costs more memory.
constexpr int window_log_max = 20;
constexpr size_t piece_size = 128 * 1024;

// Writes the `len` decompressed bytes at file offset `at`, each slot that
// they overlap taken from its copy, and continues *sum over them: 0 or -1.
int write_piece(int fd, unsigned char *data, uint32_t at, size_t len, const qev_runtime_row *row,
                uint32_t *sum)
{
    for (size_t k = 0; row->copies && row->copies[k]; ++k) {
        uint32_t from = row->slots[2 * k], to = from + row->slots[2 * k + 1];
        for (uint32_t pos = from > at ? from : at; pos < to && pos < at + len; ++pos)
            data[pos - at] = row->copies[k][pos - from];
    }
    *sum = crc_as_built(*sum, data, at, static_cast<uint32_t>(len), row->slots);
    // A short write is continued: the next call says why it stopped (a
    // file size limit, no room), or writes nothing, which means no room.
    for (size_t done = 0; done < len;) {
        ssize_t n = qev_sys.write(fd, data + done, len - done);
        if (n <= 0) {
            if (n == 0)
                qev_set_errno(ENOSPC);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Decompresses the chunks of `row` through `d` into `fd` from `buf`: as
// write_compressed_runtime_file.
int decompress_into(int fd, const qev_runtime_row *row, ZSTD_DCtx *d, unsigned char *buf, uint32_t *crc)
{
    uint32_t sum = 0;
    uint64_t at = 0;
    size_t left = 1;   // 0 once the frame is complete
    for (const qev_chunk *c = row->table; c->length != 0; ++c) {
        // Bytes after the frame's end.
        if (left == 0)
            return 1;
        ZSTD_inBuffer in = {c->data, c->length, 0};
        ZSTD_outBuffer out;
        // Until the chunk is used up and the decoder has nothing more to
        // give for it (it leaves room in the piece).
        do {
            out = {buf, piece_size, 0};
            left = ZSTD_decompressStream(d, &out, &in);
            if (ZSTD_isError(left) || (left == 0 && in.pos < in.size) || at + out.pos > row->expected)
                return 1;
            if (out.pos && write_piece(fd, buf, static_cast<uint32_t>(at), out.pos, row, &sum) != 0)
                return -1;
            at += out.pos;
        } while (in.pos < in.size || out.pos == out.size);
    }
    if (left != 0 || at != row->expected)
        return 1;
    *crc = sum;
    return 0;
}

} // namespace

int write_compressed_runtime_file(int fd, const qev_runtime_row *row, uint32_t *crc)
{
    ZSTD_DCtx *d = ZSTD_createDCtx_advanced(ZSTD_customMem{zstd_alloc, zstd_free, nullptr});
    unsigned char *buf = static_cast<unsigned char *>(qev_sys.malloc(piece_size));
    int rc = -1;
    if (!d || !buf)
        qev_set_errno(ENOMEM);
    else if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, window_log_max)))
        qev_set_errno(ENOMEM);
    else
        rc = decompress_into(fd, row, d, buf, crc);
    // (Freeing keeps errno: the failed write's is reported.)
    int err = qev_errno();
    qev_sys.free(buf);
    ZSTD_freeDCtx(d);
    qev_set_errno(err);
    return rc;
}

int abandon_runtime_file(const char *prog, int dir_fd, const char *tmp_name, const char *path, int err)
{
    qev_sys.unlinkat(dir_fd, tmp_name, 0);
    qev_errorf("%s: creation of %s failed (errno=%i: %s)\n", prog, path, err, std::strerror(err));
    qev_set_errno(err);
    return -1;
}

int verify_runtime_file(const char *prog, const char *name, uint32_t recorded,
                        uint32_t written, int dir_fd, const char *tmp_name)
{
    if (written == recorded)
        return 0;
    qev_sys.unlinkat(dir_fd, tmp_name, 0);
    qev_errorf("%s: this program file is damaged (its embedded %s does not match its checksum); "
               "build or download it again\n",
               prog, name);
    return -1;
}

int publish_runtime_file(const char *prog, int dir_fd, const char *tmp_name, const char *name,
                         const char *path)
{
    if (qev_sys.renameat(dir_fd, tmp_name, dir_fd, name) == 0)
        return 0;
    int err = qev_errno();
    qev_sys.unlinkat(dir_fd, tmp_name, 0);
    return fail(prog, path, err);
}

namespace {

// Writes, closes, checks and publishes one row's temporary file `fd`: 0, or
// -1 after a failure, which has printed its line.
int finish_runtime_file(const char *prog, int dir_fd, const qev_runtime_row *row, const char *name,
                        int fd, const char *tmp_name, const char *path)
{
    uint32_t crc = 0;
    int rc = write_compressed_runtime_file(fd, row, &crc);
    int err = rc < 0 ? qev_errno() : 0;
    // Runnable by its name whatever the umask: the front-end is started so.
    if (!err)
        qev_sys.fchmod(fd, 0755);
    if (qev_sys.close(fd) != 0 && !err)
        err = qev_errno();
    if (err)
        return abandon_runtime_file(prog, dir_fd, tmp_name, path, err);
    // A damaged frame is refused like bytes of another checksum.
    if (rc > 0)
        crc = ~row->crc32;
    if (verify_runtime_file(prog, row->name ? row->name : "front-end", row->crc32, crc, dir_fd, tmp_name) != 0)
        return -1;
    return publish_runtime_file(prog, dir_fd, tmp_name, name, path);
}

} // namespace

char *write_runtime_files(const char *prog, int dir_fd, const char *dir, const char *self_name,
                          const qev_runtime_row *rows)
{
    char *child = nullptr;
    for (const qev_runtime_row *row = rows; row->table; ++row) {
        char *path = nullptr;
        char *tmp = nullptr;
        const char *name = row->name ? row->name : self_name;
        int fd = create_runtime_file(prog, dir_fd, dir, name, row->expected, &path, &tmp);
        bool failed = fd == -1 || (fd >= 0 && finish_runtime_file(prog, dir_fd, row, name, fd, tmp, path) != 0);
        qev_sys.free(tmp);
        if (failed) {
            qev_sys.free(path);
            qev_sys.free(child);
            return nullptr;
        }
        if (row == rows)
            child = path;
        else
            qev_sys.free(path);
    }
    return child;
}

int start_runtime_child(const char *prog, const char *dir, const char *path, char **argv, pid_t *pid)
{
    if (private_dir_still_held(prog, dir) != 0)
        return -1;
    int err = qev_sys.spawn(pid, path, argv, qev_environ_get());
    if (err == 0)
        return 0;
    qev_errorf("%s: cannot start %s (errno=%i: %s)\n", prog, path, err, std::strerror(err));
    return -1;
}
