// Program location and path names ('/' is the only separator).
#pragma once

// Path of the running program: /proc/self/exe, else argv[0] when it holds a
// separator, else the first executable regular file found along
// `search_list` (a writable copy of PATH, cut apart here; may be null), else
// argv[0]. Sets QEV_PROGNAME to the result in every outcome.
char *locate_program(char *progname, char *search_list);
// The part after the last separator (a pointer into `path`).
const char *path_tail(const char *path);
// The directory part in a static buffer that each call overwrites; a new
// "." when there is none; nullptr when it does not fit QEV_PATH_LIMIT.
const char *path_head(const char *path);
