// The front-end's registration callback: the interpreter library's built-in
// DynaLoader, through which every other native extension is loaded, and the
// front-end's own subroutines (the boot subroutine, the checksum, the open flags,
// the walk of the module records, the bootstrap text after its __END__ line,
// the entry into the run phase and the program's own perl).
#define PERL_NO_GET_CONTEXT
#include "frontend.h"

EXTERN_C void boot_DynaLoader(pTHX_ CV *cv);

extern "C" void frontend_xs_init(pTHX)
{
    static const char file[] = "perlxsi.c";
    dXSUB_SYS;
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
    newXS_flags("Internals::QEV::BOOT", frontend_boot, "", "", 0);
    newXS_flags("Internals::QEV::crc32", frontend_crc32, "", "$;$", 0);
    newXS_flags("Internals::QEV::O_NEW", frontend_o_new, "", "", 0);
    newXS_flags("Internals::QEV::config", frontend_config, "", "$", 0);
    newXS_flags("Internals::QEV::read_records", frontend_read_records, "", "$$$$$$$", 0);
    newXS_flags("Internals::QEV::inflate", frontend_inflate, "", "$$", 0);
    newXS_flags("Internals::QEV::text_after_end", frontend_text_after_end, "", "", 0);
    newXS_flags("Internals::QEV::RUN_PHASE", frontend_run_phase, "", "", 0);
    newXS_flags("Internals::QEV::PERL_SETUP", frontend_perl_setup, "", "", 0);
    newXS_flags("Internals::QEV::as_perl", frontend_as_perl, "", "", 0);
    newXS_flags("Internals::QEV::own_perl", frontend_own_perl, "", "", 0);
}
