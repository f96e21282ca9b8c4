// The runtime files that the launcher carries and writes into the private
// directory: embedded file tables and their exclusive, complete creation.
#pragma once
#include <cstdint>

// One chunk of an embedded file; a length of 0 ends the table.
struct qev_chunk {
    uint32_t length;
    const unsigned char *data;
};

// One row of the launcher's runtime file list. A null name stands for the
// base name of the launcher's own path (the front-end is written under it).
struct qev_runtime_row {
    const char *name;
    uint32_t expected;
    // CRC-32 of the file as built, and its patchable slots: (offset, length)
    // pairs in ascending order, ended by a zero length. A packer may fill a
    // slot after the build; the check reads a slot's bytes as the blanks
    // they were then.
    uint32_t crc32;
    const uint32_t *slots;
    const qev_chunk *table;
};

// The rows of this launcher, in writing order, ended by a row whose table
// is null. Generated at build time.
extern const qev_runtime_row qev_runtime_rows[];

enum { QEV_CHUNK_SIZE = 30000 };

// Stores "<dir>/<name>" in *path. When the file is already there as a
// regular file of the expected size, yields -2. Otherwise opens a new
// temporary file in `dir` (exclusively, without following links), stores its
// name in *tmp_path and yields its descriptor; the caller writes it, closes
// it and renames it into place with publish_runtime_file. On failure prints
// "<prog>: creation of <path> failed (errno=<n>)" and yields -1.
int create_runtime_file(const char *prog, const char *dir, const char *name,
                        uint32_t expected, char **path, char **tmp_path);
// Writes every chunk in one call each: 0, or -1 at the first short write.
// With `crc`, the CRC-32 of the bytes written is left there, each slot of
// `slots` (see qev_runtime_row) read as blanks.
int write_runtime_file(int fd, const qev_chunk *table, uint32_t *crc = nullptr,
                       const uint32_t *slots = nullptr);
// Compares the CRC-32 of the bytes written to `tmp_path` with the checksum
// recorded at build time: 0 when they agree. Otherwise the program file's
// own bytes were damaged after the build: removes the temporary file, prints
// "<prog>: this program file is damaged (<what>); build or download it
// again" naming the file, and yields -1.
int verify_runtime_file(const char *prog, const char *name, uint32_t recorded,
                        uint32_t written, const char *tmp_path);
// Renames the complete temporary file into place (replacing a damaged file);
// on failure removes it, prints the creation message and yields -1.
int publish_runtime_file(const char *prog, const char *tmp_path, const char *path);
