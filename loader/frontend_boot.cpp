// Internals::QEV::BOOT: the native part of the start-up, called by the
// bootstrap as the first thing in its BEGIN block. Prepares the environment
// unless a launcher did, drops a leftover copy of the leading arguments from
// @ARGV, sets $^X and $0, and settles and creates the private directory.
//
// Also Internals::QEV::crc32, the checksum of the module records, and
// Internals::QEV::O_NEW, the open flags of a new file in the private directory.
//
// It fails by croaking, which unwinds by longjmp: no object with a
// destructor may be alive in these functions.
#define PERL_NO_GET_CONTEXT
#include "frontend.h"

#include "crc32.h"
#include "env.h"
#include "newstr.h"
#include "platform.h"
#include "private_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

const char no_private_dir[] = "Unable to create cache directory";
const char mkdir_failed[] = "%s: creation of private cache subdirectory %s failed (errno=%i)\n";
// What code that starts $^X should start: the host's interpreter, not us.
const char interpreter_name[] = "perl";

bool initialized_by_launcher(void)
{
    const char *value = env_lookup("QEV_INITIALIZED", nullptr);
    return value && std::strcmp(value, "1") == 0;
}

// perl_parse has consumed "-e", the text and "--"; a copy of them at the
// front of @ARGV can only come from the user, and is dropped whole.
void drop_leading_copy(pTHX)
{
    GV *gv = gv_fetchpv("ARGV", GV_ADD, SVt_PVAV);
    if (!gv)
        return;
    AV *args = GvAVn(gv);
    int copied = qev_leading_args - 1;
    for (int i = 0; i < copied; i++) {
        SV **element = av_fetch(args, i, 0);
        if (!element || !*element || std::strcmp(SvPV_nolen(*element), qev_frontend_vec[i + 1]) != 0)
            return;
    }
    for (int i = 0; i < copied; i++)
        SvREFCNT_dec(av_shift(args));
}

void set_interpreter_name(pTHX)
{
    GV *gv = gv_fetchpv("\030", GV_ADD, SVt_PV);
    if (!gv)
        return;
    SV *sv = GvSVn(gv);
    sv_setpv(sv, interpreter_name);
    SvSETMAGIC(sv);
}

// The launcher's located path, else our argv[0]. Without set-magic: the
// process's own name stays as it is.
void set_program_name(pTHX)
{
    GV *gv = gv_fetchpv("0", GV_ADD, SVt_PV);
    if (!gv)
        return;
    const char *progname = env_lookup("QEV_PROGNAME", nullptr);
    sv_setpv(GvSVn(gv), progname ? progname : qev_frontend_vec[0]);
}

// QEV_TEMP as given (even empty), else a directory chosen here; kept for
// the removal at exit. nullptr when none can be chosen.
char *settle_private_dir(void)
{
    const char *given = env_lookup("QEV_TEMP", nullptr);
    if (given)
        return qev_strdup(given);
    return choose_private_dir(qev_frontend_vec);
}

// %ENV was filled before this code ran: after the preparation of a direct
// start, it is made to show the environment as prepared here (the removed
// variables, the settings taken over, the private directory chosen), so
// that the bootstrap takes it as the launcher's and chooses nothing again.
void publish_environment(pTHX)
{
    HV *env = get_hv("ENV", GV_ADD);
    AV *gone = newAV();
    AV *now = newAV();
    sv_2mortal(MUTABLE_SV(gone));
    sv_2mortal(MUTABLE_SV(now));
    hv_iterinit(env);
    while (HE *he = hv_iternext(env)) {
        I32 length = 0;
        const char *name = hv_iterkey(he, &length);
        char *key = qev_strndup(name, static_cast<size_t>(length));
        if (key && !env_lookup(key, nullptr))
            av_push(gone, newSVpvn(name, static_cast<STRLEN>(length)));
        qev_sys.free(key);
    }
    // Copied first: every assignment below goes to the array itself.
    for (char **entry = qev_environ_get(); *entry; entry++)
        av_push(now, newSVpv(*entry, 0));
    for (SSize_t i = 0; i <= av_top_index(gone); i++)
        hv_delete_ent(env, *av_fetch(gone, i, 0), G_DISCARD, 0);
    for (SSize_t i = 0; i <= av_top_index(now); i++) {
        STRLEN length = 0;
        const char *entry = SvPV(*av_fetch(now, i, 0), length);
        const char *equals = static_cast<const char *>(memchr(entry, '=', length));
        if (!equals || equals == entry)
            continue;
        SV *value = newSVpvn(equals + 1, static_cast<STRLEN>(entry + length - equals - 1));
        SV **slot = hv_store(env, entry, static_cast<I32>(equals - entry), value, 0);
        if (slot)
            SvSETMAGIC(*slot);
    }
}

} // namespace

XS_EXTERNAL(frontend_boot)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);

    TAINT_set(TRUE);
    bool direct = !initialized_by_launcher();
    if (direct)
        prepare_environment();
    drop_leading_copy(aTHX);
    set_interpreter_name(aTHX);
    set_program_name(aTHX);
    TAINT_set(FALSE);
    // The compilation unit stays as it is: the bootstrap's file-scope code
    // after its BEGIN block is compiled on, and its lexicals must resolve.

    char *dir = settle_private_dir();
    if (!dir)
        croak("%s", no_private_dir);
    if (direct)
        publish_environment(aTHX);
    qev_remembered_dir = dir;
    // An empty QEV_TEMP names no directory: nothing to make; the bootstrap
    // then chooses its own.
    if (dir[0] && qev_sys.mkdir(dir, 0700) != 0) {
        int error = qev_errno();
        if (error != EEXIST)
            croak(mkdir_failed, qev_frontend_vec[0], dir, error);
    }

    // Nothing failed (an existing directory is no failure): leave no error
    // behind in $!, which a later die would take as its exit status.
    qev_set_errno(0);
    XSRETURN_EMPTY;
}

XS_EXTERNAL(frontend_crc32)
{
    dXSARGS;
    if (items != 1 && items != 2)
        croak_xs_usage(cv, "bytes, crc = 0");
    STRLEN len;
    const char *bytes = SvPVbyte(ST(0), len);
    // A checksum so far: the bytes continue what it was computed over.
    uint32_t crc = items == 2 ? static_cast<uint32_t>(SvUV(ST(1))) : 0;
    XSRETURN_UV(crc32_update(crc, bytes, len));
}

// The flags for sysopen of a new file in the private directory: created
// exclusively, write only, never through a symbolic link. Their values differ
// between platforms and architectures; the bootstrap has no Fcntl this early.
XS_EXTERNAL(frontend_o_new)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    XSRETURN_IV(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

XS_EXTERNAL(frontend_run_phase)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    if (PL_checkav) {
        PERL_SET_PHASE(PERL_PHASE_CHECK);
        call_list(PL_scopestack_ix, PL_checkav);
    }
    if (PL_initav) {
        PERL_SET_PHASE(PERL_PHASE_INIT);
        call_list(PL_scopestack_ix, PL_initav);
    }
    PERL_SET_PHASE(PERL_PHASE_RUN);
    XSRETURN_EMPTY;
}
