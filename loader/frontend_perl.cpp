// The program's own perl, the front-end's part: what the launcher asked
// for, the set-up that goes ahead of the program perl runs, and the link
// that names the own perl in the private directory (see own_perl.h).
//
// The subroutines fail by croaking, which unwinds by longjmp: no object with
// a destructor may be alive in them.
#define PERL_NO_GET_CONTEXT
#include "frontend.h"

#include "env.h"
#include "newstr.h"
#include "own_perl.h"
#include "platform.h"

#include <cstring>

bool qev_as_perl = false;
char *qev_launcher_file = nullptr;

namespace {

// The interpreter's built-in library directories, ":" between them.
const char builtin_inc[] = QEV_PERL_INC;

// Whether `dir` (`len` bytes) is one of the built-in library directories.
bool is_builtin_dir(const char *dir, STRLEN len)
{
    for (const char *entry = builtin_inc; *entry;) {
        const char *end = std::strchr(entry, ':');
        if (!end)
            end = entry + std::strlen(entry);
        if (static_cast<STRLEN>(end - entry) == len && std::memcmp(entry, dir, len) == 0)
            return true;
        entry = *end ? end + 1 : end;
    }
    return false;
}

// Drops from the end of @INC the interpreter's built-in library directories
// (those of the machine it was built on; perl's own program may list a few
// more than its library does): what -I, PERL5LIB and the like put ahead of
// them stays.
void drop_builtin_inc(pTHX)
{
    AV *inc = GvAVn(PL_incgv);
    while (av_top_index(inc) >= 0) {
        SV **last = av_fetch(inc, av_top_index(inc), 0);
        if (!last || SvROK(*last))
            return;
        STRLEN len = 0;
        const char *dir = SvPV(*last, len);
        if (!is_builtin_dir(dir, len))
            return;
        SvREFCNT_dec(av_pop(inc));
    }
}

// Whether the program now running is the launcher's own file ($ENV{QEV_PROGNAME}
// names it): the file that its own perl is a link to.
bool runs_launchers_file(pTHX)
{
    if (!qev_launcher_file)
        return false;
    HV *env = get_hv("ENV", 0);
    SV **progname = env ? hv_fetchs(env, "QEV_PROGNAME", 0) : nullptr;
    if (!progname || !SvOK(*progname))
        return false;
    struct stat running, launcher;
    return qev_sys.stat(SvPV_nolen(*progname), &running) == 0 &&
           qev_sys.stat(qev_launcher_file, &launcher) == 0 &&
           running.st_dev == launcher.st_dev && running.st_ino == launcher.st_ino;
}

} // namespace

void take_launcher_request(void)
{
    const char *initialized = env_lookup("QEV_INITIALIZED", nullptr);
    const char *spawned = env_lookup("QEV_SPAWNED", nullptr);
    const char *request = env_lookup(qev_as_perl_variable, nullptr);
    // "1" is what a front-end leaves for the programs it starts.
    bool by_launcher = initialized && std::strcmp(initialized, "1") == 0 && spawned && spawned[0] &&
                       std::strcmp(spawned, "1") != 0;
    if (by_launcher) {
        const char *file = env_lookup("QEV_PROGNAME", nullptr);
        qev_launcher_file = file ? qev_strdup(file) : nullptr;
    }
    qev_as_perl = by_launcher && request && std::strcmp(request, "1") == 0;
    env_remove(qev_as_perl_variable);
}

XS_EXTERNAL(frontend_perl_setup)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    // The set-up is the runtime's own code: the program's warning switches
    // and taint mode are not for it, and it leaves $! as it found it.
    int error = qev_errno();
    ENTER;
    SAVEI8(PL_dowarn);
    SAVEBOOL(PL_tainting);
    PL_dowarn = G_WARN_OFF;
    TAINTING_set(FALSE);
    drop_builtin_inc(aTHX);
    eval_pv(qev_bootstrap_text, TRUE);
    LEAVE;
    qev_set_errno(error);
    XSRETURN_EMPTY;
}

XS_EXTERNAL(frontend_as_perl)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    ST(0) = boolSV(qev_as_perl);
    XSRETURN(1);
}

XS_EXTERNAL(frontend_own_perl)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    if (!qev_remembered_dir || !runs_launchers_file(aTHX))
        XSRETURN_UNDEF;
    char *path = make_own_perl(qev_remembered_dir, qev_launcher_file);
    if (!path)
        XSRETURN_UNDEF;
    ST(0) = sv_2mortal(newSVpv(path, 0));
    qev_sys.free(path);
    XSRETURN(1);
}
