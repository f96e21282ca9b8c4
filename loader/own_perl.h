// The program's own perl: a symbolic link named "perl" in the private
// directory that leads to the packed executable. Started through it, the
// executable runs as the perl it carries, with the program's modules.
#pragma once

// The link's name.
extern const char qev_own_perl_name[];

// 1 when the running program was started through such a link: the path it
// was executed under, or else argv[0] (a "#!" line names its interpreter
// there, the script being what was executed), is a symbolic link named
// "perl" that leads to the running program's file. Else 0.
int started_as_own_perl(const char *argv0);

// "<dir>/perl", a symbolic link to `program` (both absolute paths), as a new
// string: made when missing or leading elsewhere, under a temporary name
// and renamed into place, so that a start that uses it never meets a
// half-made one. nullptr, with errno, when it cannot be made; also (EEXIST)
// when something other than a link has that name, which stays.
char *make_own_perl(const char *dir, const char *program);
