// Internals::QEV::BOOT: the native part of the start-up, called by the
// bootstrap as the first thing in its BEGIN block. Prepares the environment
// unless a launcher did, drops a leftover copy of the leading arguments from
// @ARGV, sets $^X and $0, and settles and creates the private directory.
//
// Also Internals::QEV::crc32, the checksum of the module records,
// Internals::QEV::read_records, their walk and check (with the zip archive's
// end record and central directory, whose member table it hands over) in one
// call, Internals::QEV::O_NEW, the open flags of a new file in the private
// directory, Internals::QEV::config, the values of Config that every start
// needs, and Internals::QEV::text_after_end, the bootstrap's parts compiled
// on demand.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <zlib.h>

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

// The private directory, made when missing; kept for the removal at exit.
// QEV_TEMP from a launcher is taken as it is (the launcher made and checked
// it), and so is an empty one (the bootstrap then chooses its own). In a
// direct start, QEV_TEMP as the user gave it (QEV_GLOBAL_TEMP) is checked,
// and it becomes the directory's real path; otherwise a directory is chosen
// here. Ends the process with status 255 when the choice refused the start
// with a line of its own; croaks when no directory can be had.
char *settle_private_dir(bool direct)
{
    const char *prog = qev_frontend_vec[0];
    const char *given = env_lookup("QEV_TEMP", nullptr);
    if (given && (!direct || !given[0])) {
        char *dir = qev_strdup(given);
        if (dir[0] && qev_sys.mkdir(dir, 0700) != 0 && qev_errno() != EEXIST)
            croak(mkdir_failed, prog, dir, qev_errno());
        return dir;
    }
    char *dir = nullptr;
    int error = 0;
    if (given) {
        error = settle_given_dir(prog, given, &dir);
        if (error == 0)
            env_assign("QEV_TEMP", dir);
    }
    else {
        dir = choose_private_dir(qev_frontend_vec);
    }
    if (error == 0 && dir)
        error = open_private_dir(prog, dir);
    if (qev_private_dir_refused)
        qev_exit(255);
    if (error > 0)
        croak(mkdir_failed, prog, dir ? dir : given, error);
    if (!dir)
        croak("%s", no_private_dir);
    return dir;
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
    // As the program's own perl, perl has set @ARGV and $0 from its own
    // command line.
    if (!qev_as_perl) {
        drop_leading_copy(aTHX);
        set_program_name(aTHX);
    }
    set_interpreter_name(aTHX);
    TAINT_set(FALSE);
    // The compilation unit stays as it is: the bootstrap's file-scope code
    // after its BEGIN block is compiled on, and its lexicals must resolve.

    char *dir = settle_private_dir(direct);
    if (direct)
        publish_environment(aTHX);
    qev_remembered_dir = dir;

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

// Three values of Config, as the interpreter the front-end is built against
// has them: its version ("5.36.0"), its architecture name and the extension
// of its native libraries. Undef for any other name.
XS_EXTERNAL(frontend_config)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "name");
    const char *name = SvPV_nolen(ST(0));
    if (std::strcmp(name, "version") == 0)
        ST(0) = sv_2mortal(newSVpvf("%d.%d.%d", PERL_REVISION, PERL_VERSION, PERL_SUBVERSION));
    else if (std::strcmp(name, "archname") == 0)
        ST(0) = sv_2mortal(newSVpv(ARCHNAME, 0));
    else if (std::strcmp(name, "dlext") == 0)
        ST(0) = sv_2mortal(newSVpv(QEV_PERL_DLEXT, 0));
    else
        ST(0) = &PL_sv_undef;
    XSRETURN(1);
}

namespace {

// Module records are read through one piece of this size at a time.
const size_t record_piece = 65536;

// The program file read forward from one position, a piece at a time.
struct record_reader {
    int fd;
    char *piece;
    size_t have;    // bytes in the piece
    size_t used;    // of them, handed out
};

// False when the file ends or fails before another byte.
bool reader_fill(record_reader *r)
{
    if (r->used < r->have)
        return true;
    ssize_t n;
    do
        n = qev_sys.read(r->fd, r->piece, record_piece);
    while (n < 0 && qev_errno() == EINTR);
    if (n <= 0)
        return false;
    r->have = static_cast<size_t>(n);
    r->used = 0;
    return true;
}

// The next `len` bytes into `to` (nullptr: only their checksum into `crc`).
bool reader_take(record_reader *r, char *to, size_t len, uint32_t *crc)
{
    while (len > 0) {
        if (!reader_fill(r))
            return false;
        size_t n = r->have - r->used;
        if (n > len)
            n = len;
        if (to) {
            std::memcpy(to, r->piece + r->used, n);
            to += n;
        }
        else {
            *crc = crc32_update(*crc, r->piece + r->used, n);
        }
        r->used += n;
        len -= n;
    }
    return true;
}

bool reader_u32(record_reader *r, int64_t *value)
{
    unsigned char b[4];
    if (!reader_take(r, reinterpret_cast<char *>(b), 4, nullptr))
        return false;
    *value = static_cast<int64_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    return true;
}

// "xxxxxxxx/path": a record name that carries the checksum of its content.
bool names_checksum(const char *name, size_t len)
{
    if (len < 9 || name[8] != '/')
        return false;
    for (int i = 0; i < 8; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// `len` bytes of the file from byte `at` into `to`.
bool read_at(int fd, int64_t at, char *to, size_t len)
{
    if (qev_sys.lseek(fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at))
        return false;
    while (len > 0) {
        ssize_t n = qev_sys.read(fd, to, len);
        if (n < 0 && qev_errno() == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t le16(const unsigned char *b)
{
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8);
}

uint32_t le32(const unsigned char *b)
{
    return le16(b) | (le16(b + 2) << 16);
}

// One member of the central directory entry at `e`, as the runtime's zip
// reader (QEV::Archive) keeps it: a hash of the entry's fields, blessed.
SV *member_hash(pTHX_ const unsigned char *e, uint32_t index, HV *stash)
{
    HV *m = newHV();
    const struct {
        const char *key;
        I32 klen;
        uint32_t value;
    } fields[] = {
        {"version_made", 12, e[4]}, {"format", 6, e[5]},
        {"flags", 5, le16(e + 8)}, {"method", 6, le16(e + 10)},
        {"time", 4, le32(e + 12)}, {"crc32", 5, le32(e + 16)},
        {"compressed", 10, le32(e + 20)}, {"size", 4, le32(e + 24)},
        {"internal", 8, le16(e + 36)}, {"external", 8, le32(e + 38)},
        {"offset", 6, le32(e + 42)}, {"index", 5, index},
    };
    for (const auto &f : fields)
        (void)hv_store(m, f.key, f.klen, newSViv(static_cast<IV>(f.value)), 0);
    SV *name = newSVpvn(reinterpret_cast<const char *>(e + 46), le16(e + 28));
    // Flag 11: the name is UTF-8.
    if (le16(e + 8) & 0x800)
        (void)sv_utf8_decode(name);
    (void)hv_stores(m, "name", name);
    return sv_bless(newRV_noinc(MUTABLE_SV(m)), stash);
}

// Whether the zip reader would take the end record at `at` and read the
// directory as we did: it looks from the file's end back for the last end
// record, and refuses a zip64 or multi-disk one.
bool reader_agrees(int fd, int64_t at, const unsigned char *eocd, const unsigned char *cd, int64_t cd_offset)
{
    const uint32_t count = le16(eocd + 10);
    if (count == 0xFFFF || le32(eocd + 12) == 0xFFFFFFFF || le32(eocd + 16) == 0xFFFFFFFF)
        return false;
    if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0 || le16(eocd + 8) != count)
        return false;
    char sig[4];
    if (at >= 20) {
        if (at - 20 >= cd_offset)
            std::memcpy(sig, cd + (at - 20 - cd_offset), 4);
        else if (!read_at(fd, at - 20, sig, 4))
            return false;
        if (std::memcmp(sig, "PK\006\007", 4) == 0)
            return false;
    }
    const off_t size = qev_sys.lseek(fd, 0, SEEK_END);
    char after[128];
    const int64_t from = at + 1;
    if (size < from || size - from > static_cast<int64_t>(sizeof after))
        return false;
    const size_t n = static_cast<size_t>(size - from);
    if (!read_at(fd, from, after, n))
        return false;
    for (size_t i = 0; i + 4 <= n; i++)
        if (std::memcmp(after + i, "PK\005\006", 4) == 0)
            return false;
    return true;
}

// The zip's end record stands right before the trailer at `end`, and its
// central directory right before it. Such an end record promises a zip:
// then one must start where the records end (`zip_at`, -1 for none), and
// the directory lie after it, its entries one after the other to its end,
// each pointing into the zip. The damage found, or nullptr. When all holds,
// and the zip reader would read the same directory, `*table` becomes a
// reference to the array of its members.
const char *check_zip_end(pTHX_ int fd, int64_t end, int64_t zip_at, SV *table)
{
    const char *unreadable = "it cannot be read whole";
    const int64_t at = end - 22;
    unsigned char eocd[22];
    if (at >= 0 && !read_at(fd, at, reinterpret_cast<char *>(eocd), sizeof eocd))
        return unreadable;
    const uint32_t count = at >= 0 ? le16(eocd + 10) : 0;
    const int64_t cd_size = at >= 0 ? le32(eocd + 12) : 0;
    const int64_t cd_offset = at >= 0 ? le32(eocd + 16) : 0;
    const bool promised = at >= 0 && std::memcmp(eocd, "PK\005\006", 4) == 0 && cd_offset + cd_size == at;
    if (zip_at < 0)
        return promised ? "its zip archive does not start where the module records end" : nullptr;
    if (!promised)
        return "its zip archive has no end record before the trailer";
    if (cd_offset < zip_at + 4)
        return "its zip archive's central directory lies outside the archive";

    SV *held = sv_2mortal(newSV(static_cast<STRLEN>(cd_size) + 1));
    const unsigned char *cd = reinterpret_cast<const unsigned char *>(SvPVX(held));
    if (!read_at(fd, cd_offset, SvPVX(held), static_cast<size_t>(cd_size)))
        return unreadable;
    int64_t pos = 0;
    uint32_t seen = 0;
    while (pos + 46 <= cd_size && std::memcmp(cd + pos, "PK\001\002", 4) == 0) {
        const int64_t local = le32(cd + pos + 42);
        if (local < zip_at || local >= cd_offset)
            break;
        pos += 46 + le16(cd + pos + 28) + le16(cd + pos + 30) + le16(cd + pos + 32);
        seen++;
    }
    if (pos != cd_size || seen != count)
        return "its zip archive's central directory is damaged";
    if (!reader_agrees(fd, at, eocd, cd, cd_offset))
        return nullptr;
    AV *members = newAV();
    sv_setsv(table, sv_2mortal(newRV_noinc(MUTABLE_SV(members))));
    HV *stash = gv_stashpvs("QEV::Archive::Member", GV_ADD);
    pos = 0;
    for (uint32_t i = 0; i < count; i++) {
        av_push(members, member_hash(aTHX_ cd + pos, i, stash));
        pos += 46 + le16(cd + pos + 28) + le16(cd + pos + 30) + le16(cd + pos + 32);
    }
    return nullptr;
}

bool starts_with(const char *s, size_t len, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(s, prefix, n) == 0;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A record of Perl source, served by the record hook when required: a path
// without a dot, or ending in ".pm", ".pl", ".ix" or ".al" (in any case);
// not a "shlib/" record when those are placed as libraries.
bool perl_source(const char *path, size_t len, bool shlib_placed)
{
    if (shlib_placed && (starts_with(path, len, "shlib/") || starts_with(path, len, "/shlib/")))
        return false;
    if (!std::memchr(path, '.', len))
        return true;
    if (len < 3 || path[len - 3] != '.')
        return false;
    const char a = ascii_lower(path[len - 2]);
    const char b = ascii_lower(path[len - 1]);
    return (a == 'p' && (b == 'm' || b == 'l')) || (a == 'i' && b == 'x') || (a == 'a' && b == 'l');
}

HV *hash_argument(pTHX_ SV *sv, const char *what)
{
    if (!SvROK(sv) || SvTYPE(SvRV(sv)) != SVt_PVHV)
        croak("Internals::QEV::read_records: %s is not a hash reference", what);
    return MUTABLE_HV(SvRV(sv));
}

} // namespace

// Walks the FILE records from `pos` up to `end` and checks each: it lies
// whole before `end`, and its content matches the checksum in its name;
// then the zip archive's end and directory (check_zip_end). When all hold
// together, each record of Perl source goes into both hashes under its path
// (the one index entry), and the others are yielded: (undef, position of
// the zip or undef, one hash per record not of Perl source). Otherwise
// yields the damage found (one text), the hashes untouched.
XS_EXTERNAL(frontend_read_records)
{
    dXSARGS;
    if (items != 7)
        croak_xs_usage(cv, "fd, pos, end, \\%unserved, \\%cache, shlib_placed, \\$table");
    int fd = static_cast<int>(SvIV(ST(0)));
    int64_t pos = static_cast<int64_t>(SvIV(ST(1)));
    const int64_t end = static_cast<int64_t>(SvIV(ST(2)));
    HV *unserved = hash_argument(aTHX_ ST(3), "unserved");
    HV *cache = hash_argument(aTHX_ ST(4), "cache");
    const bool shlib_placed = SvTRUE(ST(5));
    if (!SvROK(ST(6)) || SvTYPE(SvRV(ST(6))) > SVt_PVMG)
        croak("Internals::QEV::read_records: table is not a scalar reference");
    SV *table = SvRV(ST(6));
    SP -= items;

    SV *piece = sv_2mortal(newSV(record_piece));
    record_reader r = {fd, SvPVX(piece), 0, 0};
    AV *index = MUTABLE_AV(sv_2mortal(MUTABLE_SV(newAV())));
    SV *damage = nullptr;
    SV *zip_at = &PL_sv_undef;
    int64_t zip_pos = -1;
    const char *unreadable = "it cannot be read whole";

    if (qev_sys.lseek(fd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos))
        damage = newSVpv(unreadable, 0);
    while (!damage && pos < end) {
        char tag[4] = {0, 0, 0, 0};
        if (pos + 4 <= end && !reader_take(&r, tag, 4, nullptr)) {
            damage = newSVpv(unreadable, 0);
            break;
        }
        if (pos + 4 <= end && std::memcmp(tag, "PK\003\004", 4) == 0) {
            zip_at = sv_2mortal(newSViv(static_cast<IV>(pos)));
            zip_pos = pos;
            break;
        }
        const bool deflated = pos + 4 <= end && std::memcmp(tag, "FILZ", 4) == 0;
        if (pos + 4 > end || (!deflated && std::memcmp(tag, "FILE", 4) != 0)) {
            damage = newSVpvf("byte %" IVdf " holds neither a module record nor the zip archive", static_cast<IV>(pos));
            break;
        }
        int64_t room = end - pos - 12;
        int64_t n = -1, c = -1;
        SV *name = nullptr;
        if (room >= 0 && !reader_u32(&r, &n)) {
            damage = newSVpv(unreadable, 0);
            break;
        }
        if (n >= 0 && n <= room) {
            name = sv_2mortal(newSV(static_cast<STRLEN>(n) + 1));
            if (!reader_take(&r, SvPVX(name), static_cast<size_t>(n), nullptr) || !reader_u32(&r, &c)) {
                damage = newSVpv(unreadable, 0);
                break;
            }
            SvCUR_set(name, static_cast<STRLEN>(n));
            *SvEND(name) = '\0';
            SvPOK_on(name);
        }
        if (c < 0 || c > room - n) {
            damage = newSVpvf("the module record at byte %" IVdf " runs past the end of its data", static_cast<IV>(pos));
            break;
        }
        const char *stored = SvPVX(name);
        bool carries = names_checksum(stored, static_cast<size_t>(n));
        size_t skip = carries ? 9 : 0;
        // A compressed record's content is the checksum of its name and the
        // rest of it, checked here, then the size of the bytes it holds and
        // their zlib stream. Its name carries the checksum of the inflated
        // bytes, which names their copies and is checked again when they are
        // inflated (never here: a start that finds its copies inflates
        // nothing).
        int64_t head = 0, size = -1, stream_sum = -1;
        uint32_t sum = 0;
        if (deflated && c >= 8 && carries) {
            unsigned char b[4];
            if (!reader_u32(&r, &stream_sum) || !reader_take(&r, reinterpret_cast<char *>(b), 4, nullptr)) {
                damage = newSVpv(unreadable, 0);
                break;
            }
            sum = crc32_update(crc32_update(0, stored, static_cast<size_t>(n)), b, 4);
            size = static_cast<int64_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
            head = 8;
        }
        if ((!deflated || head) && !reader_take(&r, nullptr, static_cast<size_t>(c - head), &sum)) {
            damage = newSVpv(unreadable, 0);
            break;
        }
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(sum));
        const bool matches = deflated ? head && static_cast<int64_t>(sum) == stream_sum
                                      : !carries || std::memcmp(stored, hex, 8) == 0;
        if (!matches) {
            damage = newSVpvs("module record \"");
            sv_catpvn(damage, stored + skip, static_cast<STRLEN>(n) - skip);
            sv_catpvs(damage, "\" does not match its checksum");
            break;
        }
        HV *entry = newHV();
        av_push(index, newRV_noinc(MUTABLE_SV(entry)));
        (void)hv_stores(entry, "record", SvREFCNT_inc_simple_NN(name));
        (void)hv_stores(entry, "crc", newSVpvn(deflated ? stored : hex, 8));
        (void)hv_stores(entry, "name", newSVpvn(stored + skip, static_cast<STRLEN>(n) - skip));
        (void)hv_stores(entry, "at", newSViv(static_cast<IV>(pos + 12 + n + head)));
        (void)hv_stores(entry, "len", newSViv(static_cast<IV>(c - head)));
        if (deflated)
            (void)hv_stores(entry, "size", newSViv(static_cast<IV>(size)));
        pos += 12 + n + c;
    }

    if (!damage) {
        const char *zip_damage = check_zip_end(aTHX_ fd, end, zip_pos, table);
        if (zip_damage)
            damage = newSVpv(zip_damage, 0);
    }
    if (damage) {
        XPUSHs(sv_2mortal(damage));
        PUTBACK;
        return;
    }
    SSize_t count = av_top_index(index) + 1;
    EXTEND(SP, count + 2);
    PUSHs(&PL_sv_undef);
    PUSHs(zip_at);
    for (SSize_t i = 0; i < count; i++) {
        SV *ref = *av_fetch(index, i, 0);
        SV **path = hv_fetchs(MUTABLE_HV(SvRV(ref)), "name", 0);
        STRLEN len = 0;
        const char *p = SvPV(*path, len);
        if (!perl_source(p, len, shlib_placed)) {
            PUSHs(ref);
            continue;
        }
        (void)hv_store(unserved, p, static_cast<I32>(len), SvREFCNT_inc_simple_NN(ref), 0);
        (void)hv_store(cache, p, static_cast<I32>(len), SvREFCNT_inc_simple_NN(ref), 0);
    }
    PUTBACK;
}

XS_EXTERNAL(frontend_inflate)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "stream, size");
    STRLEN len;
    const char *stream = SvPVbyte(ST(0), len);
    const UV size = SvUV(ST(1));
    // More than zlib can make of that many bytes: no stream holds it.
    if (len > UINT32_MAX || size >= UINT32_MAX || size > static_cast<UV>(len) * 1032 + 64)
        XSRETURN_UNDEF;
    SV *out = sv_2mortal(newSV(static_cast<STRLEN>(size) + 1));
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        XSRETURN_UNDEF;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream));
    z.avail_in = static_cast<uInt>(len);
    z.next_out = reinterpret_cast<Bytef *>(SvPVX(out));
    // One byte more than promised: a stream that holds more is told apart.
    z.avail_out = static_cast<uInt>(size + 1);
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole)
        XSRETURN_UNDEF;
    SvCUR_set(out, static_cast<STRLEN>(size));
    *SvEND(out) = '\0';
    SvPOK_on(out);
    ST(0) = out;
    XSRETURN(1);
}

XS_EXTERNAL(frontend_text_after_end)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    if (!*qev_bootstrap_after_end)
        XSRETURN_UNDEF;
    ST(0) = sv_2mortal(newSVpv(qev_bootstrap_after_end, 0));
    XSRETURN(1);
}

XS_EXTERNAL(frontend_run_phase)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    // As in perl's own run: a block that dies is reported without a
    // place ("INIT failed--call queue aborted.").
    ENTER;
    SAVEVPTR(PL_curcop);
    SAVECOPLINE(&PL_compiling);
    PL_curcop = &PL_compiling;
    CopLINE_set(PL_curcop, 0);
    if (PL_checkav) {
        PERL_SET_PHASE(PERL_PHASE_CHECK);
        call_list(PL_scopestack_ix, PL_checkav);
    }
    if (PL_initav) {
        PERL_SET_PHASE(PERL_PHASE_INIT);
        call_list(PL_scopestack_ix, PL_initav);
    }
    LEAVE;
    PERL_SET_PHASE(PERL_PHASE_RUN);
    XSRETURN_EMPTY;
}
