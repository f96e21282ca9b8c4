// The runtime files that the launcher carries and writes into the private
// directory: embedded file tables and their exclusive, complete creation.
#pragma once
#include <cstdint>
#include <sys/types.h>

// One chunk of an embedded file; a length of 0 ends the table.
struct qev_chunk {
    uint32_t length;
    const unsigned char *data;
};

// One row of the launcher's runtime file list. A null name stands for the
// base name of the launcher's own path (the front-end is written under it).
struct qev_runtime_row {
    const char *name;
    // The size of the file as written.
    uint32_t expected;
    // CRC-32 of the file as built, and its patchable slots: (offset, length)
    // pairs in ascending order, ended by a zero length. A packer may fill a
    // slot after the build; the check reads a slot's bytes as the blanks
    // they were then.
    uint32_t crc32;
    const uint32_t *slots;
    // The file stored as one zstd frame, in chunks.
    const qev_chunk *table;
    // Per slot, its copy in the launcher's uncompressed data (where a
    // packer fills it), written over the slot's bytes; nullptr-ended.
    const unsigned char *const *copies;
};

// The rows of this launcher, in writing order, ended by a row whose table
// is null. Generated at build time.
extern const qev_runtime_row qev_runtime_rows[];

enum { QEV_CHUNK_SIZE = 30000 };

// Stores "<dir>/<name>" in *path; `dir_fd` is the open directory `dir`, in
// which everything below is done. When the file is already there as a
// regular file of the expected size (looked at without following a link),
// yields -2. Otherwise opens a new temporary file in it (exclusively,
// without following links), stores its name in *tmp_name and yields its
// descriptor; the caller writes it, sets its mode, closes it and renames it
// into place with publish_runtime_file. On failure prints "<prog>: creation
// of <path> failed (errno=<n>)" and yields -1.
int create_runtime_file(const char *prog, int dir_fd, const char *dir, const char *name,
                        uint32_t expected, char **path, char **tmp_name);
// Writes every chunk in one call each: 0, or -1 at the first short write
// (errno as the call left it, or ENOSPC when it wrote less without an error).
// With `crc`, the CRC-32 of the bytes written is left there, each slot of
// `slots` (see qev_runtime_row) read as blanks.
int write_runtime_file(int fd, const qev_chunk *table, uint32_t *crc = nullptr,
                       const uint32_t *slots = nullptr);
// Decompresses `row`'s frame into `fd` in pieces, each slot's bytes taken
// from its copy: 0 once the whole file is written, its size as recorded
// (the CRC-32 of what was written left in *crc, as for write_runtime_file);
// -1 at the first failed write (a short one is continued) or allocation
// (errno set as there); 1 when the frame is damaged (undecodable, of another
// size, or with bytes after its end).
int write_compressed_runtime_file(int fd, const qev_runtime_row *row, uint32_t *crc);
// The temporary file `tmp_name` in `dir_fd` could not be written or closed
// (error `err`): removes it, prints "<prog>: creation of <path> failed
// (errno=<n>: <text>)" and yields -1.
int abandon_runtime_file(const char *prog, int dir_fd, const char *tmp_name, const char *path, int err);
// Compares the CRC-32 of the bytes written to `tmp_name` in `dir_fd` with
// the checksum recorded at build time: 0 when they agree. Otherwise the
// program file's own bytes were damaged after the build: removes the
// temporary file, prints "<prog>: this program file is damaged (<what>);
// build or download it again" naming the file, and yields -1.
int verify_runtime_file(const char *prog, const char *name, uint32_t recorded,
                        uint32_t written, int dir_fd, const char *tmp_name);
// Renames the complete temporary file into place as `name` in `dir_fd`
// (replacing a damaged file); on failure removes it, prints the creation
// message naming `path` and yields -1.
int publish_runtime_file(const char *prog, int dir_fd, const char *tmp_name, const char *name,
                         const char *path);
// Writes every runtime file of qev_runtime_rows that is not yet in the
// open directory `dir_fd` (the path `dir`); `self_name` names the row
// without a name. The path of the first one (the child), or nullptr after a
// failure, which has printed its line. The temporary file of a failed row is
// removed; a file whose bytes do not match their recorded checksum is never
// published. `rows` are the launcher's own unless given.
char *write_runtime_files(const char *prog, int dir_fd, const char *dir, const char *self_name,
                          const qev_runtime_row *rows = qev_runtime_rows);
// Starts the child `path` in the private directory `dir` held in
// qev_private_dir_fd, with `argv` and the current environment, once the
// path of the directory is seen to lead to the held one still: 0 and the
// child's id in *pid, or -1 after one line saying why ("<prog>: cannot start
// <path> (errno=<n>: <text>)" when the start failed).
int start_runtime_child(const char *prog, const char *dir, const char *path, char **argv, pid_t *pid);
