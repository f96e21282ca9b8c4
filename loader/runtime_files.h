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
int write_runtime_file(int fd, const qev_chunk *table);
// Renames the complete temporary file into place (replacing a damaged file);
// on failure removes it, prints the creation message and yields -1.
int publish_runtime_file(const char *prog, const char *tmp_path, const char *path);
