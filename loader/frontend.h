// The interpreter front-end: the pieces that its main sequence, its
// registration callback and its boot subroutine share.
#pragma once

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

// The bootstrap script in the front-end's own data (put there at build
// time), as two NUL-terminated texts: what the interpreter runs, up to the
// __END__ line (handed to it by pointer), and what follows that line (for
// Internals::QEV::text_after_end; empty when there is no such line).
extern "C" __attribute__((visibility("hidden"))) const char qev_bootstrap_text[];
extern "C" __attribute__((visibility("hidden"))) const char qev_bootstrap_after_end[];

// The interpreter argument vector: argv[0], "-e", the bootstrap text, "--",
// the user's arguments, a null pointer. Allocated once by the interpreter's
// allocator and never freed. As the program's own perl: the command line.
extern char **qev_frontend_vec;
// Entries that stand ahead of the user's arguments in that vector (4; 0 as
// the program's own perl).
extern int qev_leading_args;
// The private directory settled by Internals::QEV::BOOT (a new string), or
// nullptr until it has run; removed at exit when no launcher started us.
extern char *qev_remembered_dir;

// Started by the launcher as the program's own perl: the interpreter runs
// the command line as it is, the bootstrap's set-up ahead of its program.
extern bool qev_as_perl;
// The launcher's file (the packed executable) when a launcher started us,
// else nullptr: what the program's own perl leads to.
extern char *qev_launcher_file;
// Sets both from what the launcher left in the environment, and removes
// its request to run as perl, which the program must not see. Called
// before the interpreter is made.
void take_launcher_request(void);

// Registers the native subroutines while perl_parse sets the interpreter up.
extern "C" void frontend_xs_init(pTHX);
// Internals::QEV::BOOT: the native start-up that the bootstrap calls first.
XS_EXTERNAL(frontend_boot);
// Internals::QEV::crc32(BYTES [, CRC]): the CRC-32 of a byte string (or of
// the bytes a checksum CRC was computed over followed by BYTES), with which
// the bootstrap checks the module records before any module can be loaded.
XS_EXTERNAL(frontend_crc32);
// Internals::QEV::O_NEW(): the open flags of a new file in the private
// directory (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW as this platform numbers them).
XS_EXTERNAL(frontend_o_new);
// Internals::QEV::config(NAME): $Config{NAME} for "version", "archname" and
// "dlext" as the interpreter built into the front-end has them, without
// compiling Config; undef for other names.
XS_EXTERNAL(frontend_config);
// Internals::QEV::read_records(FD, POS, END, \%UNSERVED, \%CACHE, SHLIB_PLACED, \$TABLE):
// the module records of the program open on FD, walked from POS to END and
// checked, with the zip archive that follows them (its end record right before
// END), in one call. The records of Perl source go into both hashes by path;
// yields (undef, position of the zip or undef, one hash per other record), or
// the text of the damage found. TABLE becomes the zip's member table as
// QEV::Archive reads it (a reference to the array of its members), unless
// that reader would have to look at the archive itself.
XS_EXTERNAL(frontend_read_records);
// Internals::QEV::inflate(STREAM, SIZE): the SIZE bytes that the zlib stream
// STREAM of a compressed module record holds, or undef when it does not hold
// exactly that many (damaged).
XS_EXTERNAL(frontend_inflate);
// Internals::QEV::text_after_end(): the bootstrap's text after its "__END__"
// line (the parts of it compiled on demand), or undef.
XS_EXTERNAL(frontend_text_after_end);
// Internals::QEV::RUN_PHASE(): the interpreter goes on as perl does when a
// program's compilation is over: the CHECK blocks, the INIT blocks, then the
// run phase. The program of a packed executable is compiled and run while the
// bootstrap is still being compiled; called at the end of the program's
// compilation, this gives it its CHECK and INIT blocks before its main code,
// and ${^GLOBAL_PHASE} as perl sets it.
XS_EXTERNAL(frontend_run_phase);
// Internals::QEV::PERL_SETUP(): the bootstrap's set-up for the program's
// own perl, first in the preamble of the program that perl runs: the
// interpreter's built-in library directories dropped from @INC, then the
// bootstrap run in its perl mode (the records, the program's archive and
// the search hooks as the program has them; nothing run, @ARGV and $0 as
// perl set them), with warnings and taint checks off for its own code.
XS_EXTERNAL(frontend_perl_setup);
// Internals::QEV::as_perl(): true when running as the program's own perl.
XS_EXTERNAL(frontend_as_perl);
// Internals::QEV::own_perl(): the path of the program's own perl, the link
// "perl" in the private directory (made when missing). Undef for a program
// that cannot have one: not started by a launcher, running another file
// than the launcher's (an archive that qevl runs), or with no link to be
// made there ($! says why: the name taken, a relative directory, ...).
XS_EXTERNAL(frontend_own_perl);
