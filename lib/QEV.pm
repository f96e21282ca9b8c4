package QEV;
# Zip archives as a source of Perl modules and scripts: the table of open
# archives, the two module-search hooks, the unpacking into the extraction
# directory "inc-<key>" of each archive and the running of a script member.
use strict;
use warnings;

our $VERSION = '1.005';

our @LibCache;            # archive readers, in the order they were opened
our %LibCache;            # archive reader by the name it was opened under
our %FileCache;           # per reader: member name => member (later wins)
our @QEV_INC;             # archives searched by find_qev
our @QEV_INC_LAST;        # archives searched by find_qev_last
our $LastAccessedQEV;     # the reader of the most recent lookup
our $LastTempFile;        # the copy of the most recent module lookup
our $LastMember;          # the member name of the most recent module lookup
our %Placed;              # archive name => where its members are unpacked
our $__import;            # set while an import runs its main part
our $__unqev;             # set while an archive lookup runs
our %ScriptRead;          # what the compiler has read of the program's copy
our $CallerBase = 0;      # frames of the runtime under the program's top level
our $ProgramNamedBy0;     # the program's __FILE__ is $0, not its member's name

# The bit of $^H that "use utf8" sets.
sub HINT_UTF8 () { 0x00800000 }

# How long a start waits for another one's "inc-<key>.lock" before it unpacks
# without it.
our $LockTries = 10;
our $LockWait  = 1;

# The interpreter's version and architecture name, from the front-end when
# it runs us (Config is then compiled only for a program that uses it).
my ($VERSION_DIR, $ARCH_DIR) = defined &Internals::QEV::config
    ? map({ Internals::QEV::config($_) } qw(version archname))
    : do { require Config; @Config::Config{qw(version archname)} };

# Texts of our own messages, in one place.
our %MSG = (
    cant_open_script => 'QEV.pm: Can\'t open perl script "%s": No such file or directory',
    usage            => "Usage: %s script_file_name.\n",
    cannot_find      => "Cannot find '%s': %s",
    read_error       => "Read '%s' error: %s",
    temp_file        => 'Cannot create temporary file: %s',
    unsafe_member    => "QEV.pm: skipping archive member \"%s\": its name leads outside the extraction directory\n",
    bad_member       => "QEV.pm: cannot read archive member \"%s\"\n",
);

# The process that loaded this module: at its end it may remove the private
# directory of a clean run; a forked child leaves it alone.
my $START_PID = $$;

# The effective user that started the program. Only that user may enter the
# private directory; a program that gives up its privileges (perldoc run by
# root, a server that becomes "nobody") is served its modules by
# find_qev_unprivileged from then on.
my $START_EUID = $>;

# Clean mode, by the launcher's rule: QEV_CLEAN set, not empty and not
# beginning with "0" (so "00" and "0.0" ask for nothing either).
sub _is_clean {
    my $value = $ENV{QEV_CLEAN};
    return (defined $value && length $value && substr($value, 0, 1) ne '0') ? 1 : 0;
}

sub _private_dir {
    my $dir = $ENV{QEV_TEMP};
    return (defined $dir && length $dir) ? $dir : undef;
}

sub import {
    my ($class, @archives) = @_;
    my $progname = _search_hooks(@archives);
    return if $__import;
    local $__import = 1;
    _serve_program($progname) or return;
    _run_member(_entry_member($progname), 0, undef, undef, 1);
}

# The two module-search hooks in @INC, and ARCHIVES added to them; returns
# the program's name.
sub _search_hooks {
    my (@archives) = @_;
    _set_up_env();

    my $progname = $ENV{QEV_PROGNAME};
    if (!defined $progname || !length $progname) {
        $progname = $0;
        $ENV{QEV_PROGNAME} = $progname;
    }

    _inc_front(\&find_qev) unless grep { ref && $_ == \&find_qev } @INC;
    push @INC, \&find_qev_last unless grep { ref && $_ == \&find_qev_last } @INC;

    _add_archives(@archives) if @archives;
    return $progname;
}

# Serves the modules of the program's own archive, unpacked into the private
# directory, and puts the shared-library hook in; true when the program
# carries an archive. (The program's own perl runs this too, without the
# entry script.)
sub _serve_program {
    my ($progname) = @_;
    # The shared-library hook; under the bootstrap it waits for DynaLoader.
    unless (defined &__qev_pl::_wait_for_dynaloader and __qev_pl::_wait_for_dynaloader()) {
        require QEV::Heavy;
        QEV::Heavy::_init_dynaloader();
    }

    return 0 unless unqev($progname, undef, 0, 0);
    push @QEV_INC, $progname unless grep { $_ eq $progname } @QEV_INC;
    # A clean run unpacks only the data files: it serves the modules from
    # the archive, and its private directory goes at its end.
    my $inc = _extract_inc($progname, 0, _is_clean());
    _privlib_in($inc, $LibCache{$progname}) if defined $inc;
    unshift @INC, \&find_qev_unprivileged;
    return 1;
}

# QEV_PROGNAME and QEV_TEMP, by QEV::SetupProgname and QEV::SetupTemp. The
# launcher has set both: when QEV_PROGNAME's first line names a non-empty
# readable file and QEV_TEMP holds a path, those modules would keep them as
# they are, and are not compiled; QEV_TEMP's first line is noted in
# $QEV::SetupTemp::QEVTemp as they would.
sub _set_up_env {
    my ($progname, $temp) = @ENV{qw(QEV_PROGNAME QEV_TEMP)};
    my ($first) = defined $progname ? $progname =~ /\A([^\n]*)/ : ();
    if (defined $first && $progname =~ /[^\r\n]/ && length $first && -f $first && -r _ && -s _
        && defined $temp && $temp =~ /[^\r\n]/) {
        no warnings 'once';
        ($QEV::SetupTemp::QEVTemp) = $temp =~ /\A([^\n]*)/;
        return;
    }
    require QEV::SetupProgname;
    require QEV::SetupTemp;
    QEV::SetupProgname::set_progname();
    QEV::SetupTemp::set_qev_temp_env();
}

# Joins directory names and a file name the way File::Spec does on this
# system, without loading File::Spec (and Cwd, Exporter, constant) on every
# start: no doubled slashes, no "." parts, no trailing slash. On systems
# with other rules, File::Spec's own.
our $OwnPaths = $^O !~ /\A(?:MSWin32|os2|dos|cygwin|VMS|qnx|nto|epoc|symbian|amigaos)\z/;

sub _canonpath {
    my ($path) = @_;
    $path =~ s{/{2,}}{/}g;
    $path =~ s{(?:/\.)+(?:/|\z)}{/}g;
    $path =~ s{^(?:\./)+}{}s unless $path eq './';
    $path =~ s{^/(?:\.\./)+}{/};
    $path =~ s{^/\.\.\z}{/};
    $path =~ s{/\z}{} unless $path eq '/';
    return $path;
}

sub _catdir {
    return _canonpath(join '/', @_, '') if $OwnPaths;
    require File::Spec;
    return File::Spec->catdir(@_);
}

sub _catfile {
    if ($OwnPaths) {
        my $file = _canonpath(pop);
        return $file unless @_;
        my $dir = _catdir(@_);
        $dir .= '/' unless substr($dir, -1) eq '/';
        return $dir . $file;
    }
    require File::Spec;
    return File::Spec->catfile(@_);
}

# Perl's own library directory, as Config names it, is the build machine's.
# Modules that read data files from there (diagnostics reads
# pod/perldiag.pod) find the packed ones instead: it becomes the unpacked
# lib/ of the program, when the archive carries such files there (files
# under lib/ that are neither Perl code nor under auto/, where native
# libraries and autoloaded code live; auto/share/ holds data too).
# Without any, there is nothing to find there, and Config is left as it
# is (and not compiled for a program that does not use it).
sub _privlib_in {
    my ($inc, $zip) = @_;
    my $lib = _catdir($inc, 'lib');
    return if !-d $lib;
    return if $zip and !grep { _is_lib_data($_) } $zip->members;
    require Config;
    my $config = tied %Config::Config or return;
    $config->{$_} = $lib for qw(privlib privlibexp);
}

sub _is_lib_data {
    my ($member) = @_;
    my $name = $member->fileName;
    return $name =~ m{\A/?lib/.*[^/]\z}s && $name !~ /\.(?:pm|pl|ix|al)\z/i
        && ($name !~ m{\A/?lib/auto/}s || $name =~ m{\A/?lib/auto/share/}s);
}

# The script that an archive runs: script/main.pl, else one named after the
# program, else the first argument (which is then used up; see
# _entry_member_by_name).
sub _entry_member {
    my ($progname) = @_;
    return _first_member($LibCache{$progname}, 'script/main.pl', 'main.pl')
        || _entry_member_by_name($progname);
}

# Puts entries at the front of @INC, behind the bootstrap's hook of the
# program's module records when that is there: the records come first.
sub _inc_front {
    if (defined &__qev_pl::_inc_front) { __qev_pl::_inc_front(@_) }
    else                               { unshift @INC, @_ }
}

# The archive lookup behind the two module-search hooks, and the rarer
# helpers beside it (opening another archive, the rest of unqev, the name
# of the running program's file): a start that requires no module from an
# archive calls none of them. Declared here (the hooks go into @INC by
# reference, and stay the same subs), compiled from the text below, with
# the line numbers it has in this file, when one of them is first called
# (see AUTOLOAD).
sub find_qev;
sub find_qev_last;
sub _find_qev_internals;
sub _unqev;
sub _read_zip;
sub _module_member;
sub program_file;
my $LOOKUP_LINE = __LINE__ + 2;
my $LOOKUP = <<'__LOOKUP__';
# (The program sees $! as perl leaves it after a require: the lookup's own
# probes do not change it.)
sub find_qev {
    my ($hook, $file) = @_;
    local $!;
    return _find_qev_internals([@QEV_INC], $hook, $file, 0);
}

sub find_qev_last {
    my ($hook, $file) = @_;
    local $!;
    return _find_qev_internals([@QEV_INC_LAST], $hook, $file, 0);
}

# The search behind both hooks. Without named archives every @INC entry is
# tried as an archive name.
sub _find_qev_internals {
    my ($names, $hook, $file, $member_only) = @_;
    return if !defined $file || ref $file;
    my @candidates = @$names ? @$names : map {"$_"} @INC;
    my $any_name = @$names ? 0 : 1;
    for my $candidate (@candidates) {
        my @found = unqev($candidate, $file, $member_only, $any_name);
        next unless @found && defined $found[0];
        return @found if $member_only;
        # A module of an archive unpacked in the private directory is named
        # by the place of its unpacked copy (its __FILE__, and %INC): the
        # files it finds beside itself lie there. Otherwise by its copy.
        my $placed = $Placed{$candidate};
        $placed = _catfile($placed, $LastMember) if defined $placed;
        if ($file =~ /\.pm\z/i && $file !~ /\Atk/i) {
            $INC{$file} = $placed // $LastTempFile;
        }
        return defined $placed ? (\("#line 1 \"" . ($placed =~ tr/"\n//dr) . "\"\n"), @found) : @found;
    }
    return;
}

# A zip reader for PATH, or nothing.
sub _read_zip {
    my ($path) = @_;
    require QEV::Archive;
    my ($zip) = QEV::Archive->read_file($path);
    return $zip;
}

# The member that holds the module file FILE (a path as in %INC).
sub _module_member {
    my ($zip, $file) = @_;
    return _first_member($zip, "lib/$file", "arch/$file", "$ARCH_DIR/$file",
        "$VERSION_DIR/$file", "$VERSION_DIR/$ARCH_DIR/$file", $file);
}

# The name of the running program's file, as its __FILE__ gives it.
sub program_file {
    return $ScriptRead{name};
}

# The rest of unqev (which has checked P and that no lookup runs).
sub _unqev {
    my ($p, $file, $member_only, $any_name) = @_;
    local $__unqev = 1;

    my $zip = $LibCache{$p};
    if (!$zip) {
        my $path;
        if (-f $p && ($any_name || $p =~ /\.qev\z/i)) {
            $path = $p;
        } elsif (-f "$p.qev") {
            $path = "$p.qev";
        } else {
            return;
        }
        $zip = _read_zip($path) or return;
        push @LibCache, $zip;
        $LibCache{$p} = $zip;
        # (The placing is compiled only for an archive that has some.)
        _place_shlibs($zip)
            if defined $ENV{QEV_TEMP} and grep { $_->fileName =~ m{\Ashlib/} } $zip->members;
    }
    $LastAccessedQEV = $zip;
    return $p unless defined $file;

    my $member = _module_member($zip, $file) or return;
    return $member if $member_only;
    $LastMember = $member->fileName;

    my ($fh, $new, $path) = _tempfile(_crc_name($member, '.pm'), sub { _member_bytes($member) });
    $LastTempFile = $path;
    return $fh;
}
__LOOKUP__

sub _compile_lookup {
    my $text = $LOOKUP;
    undef $LOOKUP;
    # The file's lexicals that the text uses, named so that it finds them.
    my @shared = \($VERSION_DIR, $ARCH_DIR);
    local $@;
    eval qq{#line $LOOKUP_LINE "} . __FILE__ . qq{"\n$text\n1;} or die $@;
}

# First in @INC, and idle while the program keeps the user it started as.
# Once it has given up its privileges, the private directory is closed to
# it (and perl stops at a directory of @INC that it may not read): modules
# then come from the archives, read through the descriptors opened at the
# start, and compiled from memory: handed to perl in one piece by a
# generator (an in-memory handle would need PerlIO::scalar, which may not be
# loaded yet). Such a module has no DATA handle.
sub find_qev_unprivileged {
    my ($hook, $file) = @_;
    return if $> == $START_EUID || !defined $file || ref $file;
    local $!;
    return _serve_from_memory($file);
}

# The archive lookup: opens and registers archive P if needed; without a
# file returns P, with one its handle (or member, with MEMBER_ONLY). An
# archive registered already, asked for without a file (as every start asks
# for the program's own), is answered here; the rest is the lookup's.
sub unqev {
    my ($p, $file) = @_;
    return if !defined $p || $__unqev;
    if (!defined $file and my $zip = $LibCache{$p}) {
        $LastAccessedQEV = $zip;
        return $p;
    }
    return _unqev(@_);
}

# Member name => member, built once per reader; a later member of the same
# name wins.
sub _member_table {
    my ($zip) = @_;
    return $FileCache{$zip} //= { map { ($_->fileName => $_) } $zip->members };
}

sub _first_member {
    my ($zip, @names) = @_;
    return unless $zip;
    my $table = _member_table($zip);
    for my $name (@names) {
        return $table->{$name} if exists $table->{$name};
    }
    return;
}

sub _crc_name {
    my ($member, $ext) = @_;
    return sprintf('%08x', $member->crc32) . $ext;
}

# Runs a script member from its copy; never returns. With CLEAR_STACK the
# member is the program itself, which is made to see what perl shows a
# program: no caller at its top level, main::DATA after an __END__ line, and
# the settings of its "#!" switches, which SETUP (code of the packer, run at
# the start of the program's compilation) makes. BYTES: the member's content
# when the caller has it already. With ENTRY the member is an archive's entry
# script: one written by an earlier build joins paths with File::Spec
# without loading it (the runtime of its time had it loaded), and its copy
# loads it first. The member's content is read only to write the copy.
sub _run_member {
    my ($member, $clear_stack, $setup, $bytes, $entry) = @_;
    # The program's own run: the runtime's module records stay reachable
    # (last), also when an entry script of an earlier build narrowed @INC
    # without them.
    push @INC, \&__qev_pl::_record_hook
        if $clear_stack and defined &__qev_pl::_record_hook
        and !grep { ref $_ and $_ == \&__qev_pl::_record_hook } @INC;
    my ($fh, $new, $path) = _tempfile(_crc_name($member, '.pl'),
        sub { _script_copy($member, $clear_stack, $setup, $bytes, $entry) });

    my $served;
    # Counts what the compiler reads of the copy, so that the text after an
    # __END__ line can be given to main::DATA, and notes whether "use utf8"
    # is in force there ($^H holds the hints of the code being compiled).
    # The program's __FILE__ is its member's name, or $0 (as perl names a
    # program by the path it was started by) where its entry script asks
    # for that; an entry script is named by its member.
    my $name = $clear_stack && $ProgramNamedBy0 && defined $0 && length $0 ? $0 : $member->fileName;
    %ScriptRead = (path => $path, name => $name, bytes => 0, done => 0, last => '', utf8 => 0);
    my $line = "#line 0 \"" . ($name =~ tr/"\n//dr) . "\"\n";
    my $count = sub {
        my $length = length $_;
        $ScriptRead{bytes} += $length;
        $ScriptRead{last} = $_ if $length;
        $ScriptRead{utf8} = $^H & HINT_UTF8 if $length;
        $ScriptRead{done} = 1 unless $length;
        return $length ? 1 : 0;
    };
    unshift @INC, sub {
        my (undef, $file) = @_;
        return if $served || !defined $file || $file ne 'main';
        $served = 1;
        return $clear_stack ? (\$line, $fh, $count) : (\$line, $fh);
    };
    $ENV{QEV_0} = $path;
    _hide_runtime_frames() if $clear_stack;

    {
        package main;
        do 'main';
    }
    my $error = $@;
    if (!ref $error && $error =~ /\A_TK_EXIT_\((\d+)\)/) {
        exit $1;
    }
    die $error if ref $error || length $error;
    exit 0;
}

# Run at the end of the program's compilation: as under perl, its CHECK and
# INIT blocks run and then its main code in the interpreter's run phase
# (where the front-end can do so), with its DATA handle.
sub _program_compiled {
    # The program came through a hook under the name "main": perl's %INC
    # holds no entry for the program.
    delete $INC{main} if ref $INC{main};
    if (defined &Internals::QEV::RUN_PHASE and !eval { Internals::QEV::RUN_PHASE(); 1 }) {
        # A CHECK or INIT block died: the program ends as under perl, with
        # the message and the status of a die at its top level.
        my ($error, $errno) = ($@, $! + 0);
        print STDERR $error;
        exit(($errno & 255) || (($? >> 8) & 255) || 255);
    }
    _open_data();
}

# When the compiler stopped at an __END__ line (perl opens main::DATA only
# for a __DATA__ line in a file it does not run as the program), main::DATA
# reads what follows that line, decoded from UTF-8 when the program is in
# "use utf8", as perl does.
sub _open_data {
    return if $ScriptRead{done} || $ScriptRead{last} =~ /__DATA__/;
    no strict 'refs';
    return if defined fileno(*{'main::DATA'});
    open(*{'main::DATA'}, $ScriptRead{utf8} ? '<:utf8' : '<', $ScriptRead{path}) or return;
    seek(*{'main::DATA'}, $ScriptRead{bytes}, 0);
}

# From here on caller() (in code compiled later, and in Carp) does not see
# the frames of the runtime below the program being started: the program's
# top level has no caller, as under perl.
sub _hide_runtime_frames {
    my $depth = 1;
    $depth++ while defined scalar CORE::caller($depth);
    # From the program's top level: the frames seen here, less this sub's
    # own, plus _run_member's "do".
    $CallerBase = $depth;
    no warnings qw(redefine once);
    *CORE::GLOBAL::caller = \&_caller;
}

sub _caller (;$) {
    my $height = 0;
    {
        no warnings qw(numeric uninitialized);
        $height = int $_[0] if @_;
    }
    return if $height < 0;
    my $frame = $height + 1;    # this sub's own frame is the first
    # END blocks and the global destruction run with the runtime's frames
    # unwound.
    my $base = ${^GLOBAL_PHASE} =~ /\A(?:END|DESTRUCT)\z/ ? 0 : $CallerBase;
    return if $base && !defined scalar CORE::caller($frame + $base);
    my @info;
    if (scalar(CORE::caller(0)) eq 'DB') {
        package DB;    # a caller in package DB also gets @DB::args
        @info = CORE::caller($frame);
    } else {
        @info = CORE::caller($frame);
    }
    return unless @info;
    return $info[0] unless wantarray;
    return @_ ? @info : @info[0 .. 2];
}

# Unpacks archive NAME into "<private dir>/inc-<key>" unless that exists (or
# FORCE), and puts its library directories in front of @INC. The key is
# taken from the archive's member list (see _archive_key), so that every
# archive, and every rebuild of one, has an extraction of its own even when
# they share a private directory. The directory is filled under a temporary
# name and renamed into place when complete. With DATA_ONLY, only the files
# under lib/ that are not Perl code are unpacked.
sub _extract_inc {
    my ($name, $force, $data_only) = @_;
    my $dir = _private_dir() // return;
    my $zip = $LibCache{$name} // _zip_to_unpack($name);
    my $inc = "$dir/inc-" . _archive_key($zip);

    _unpack_locked($zip, $dir, $inc, $force, $data_only) if !-d $inc || $force;
    $Placed{$name} = $inc;

    my @dirs = grep { -d $_ } map { _catdir($inc, @$_) }
        ['lib'], ['arch'], [$ARCH_DIR], [$VERSION_DIR], [$VERSION_DIR, $ARCH_DIR], [];
    my %present = map { ("$_" => 1) } @INC;
    _inc_front(grep { !$present{$_} } @dirs);
    return $inc;
}

# What tells one archive's content from another's, cheaply: the CRC-32 of
# what its central directory says of each member (name, checksum, size and
# mode), in 8 hexadecimal digits. No member is read: a warm start costs no
# more than the directory that the reader has already taken in.
sub _archive_key {
    my ($zip) = @_;
    my $list = join "\n", map {
        join "\0", $_->fileName, $_->crc32, $_->uncompressedSize, $_->unixFileAttributes
    } $zip->members;
    # Names read as UTF-8 count by their bytes.
    utf8::encode($list) unless utf8::downgrade($list, 1);
    require QEV::Archive;
    return sprintf '%08x', QEV::Archive::crc32($list);
}

# (handle, is-new, path) of the copy NAME in the private directory. In the
# default mode an existing readable copy is reused as it is; a new one is
# written whole (FILL returns its content) by write_whole. In clean mode,
# and without a private directory, every copy gets a fresh unique name. The
# handle reads the copy from its start.
sub _tempfile {
    my ($name, $fill) = @_;
    my $dir = _private_dir();
    my $content = sub { return $fill ? $fill->() : '' };
    my ($path, $new) = (undef, 1);

    if (_is_clean() || !defined $name || !defined $dir) {
        $path = _unique_copy($dir, $content->());
    } else {
        $path = _catfile($dir, $name);
        if (-f $path && -r _) {
            $new = 0;
        } else {
            write_whole($path, $content->()) or die "$!";
        }
    }
    open(my $fh, '<:raw', $path) or die "$!";
    return ($fh, $new, $path);
}

# What a warm start does not need (unpacking, locks, unique names, writing
# files whole, member data: QEV::write_whole and the rest) is in
# QEV/Unpack.pm, compiled on the first call of one of its subs, as Exporter
# hands over to Exporter::Heavy. It is looked for beside this file too, for
# a caller that had this file's directory in @INC only while it loaded QEV.
our $AUTOLOAD;
my $OWN_DIR = __FILE__ =~ m{\A(.+)/QEV\.pm\z}s ? $1 : undef;

sub AUTOLOAD {
    (my $name = $AUTOLOAD) =~ s/.*:://s;
    if (defined $LOOKUP and exists &{"QEV::$name"}) {
        _compile_lookup();
        goto &{"QEV::$name"};
    }
    if (!$INC{'QEV/Unpack.pm'}) {
        # Not by find_qev_unprivileged, which may be what asks for it.
        local @INC = ((grep { !ref || $_ != \&find_qev_unprivileged } @INC),
            defined $OWN_DIR ? $OWN_DIR : ());
        require QEV::Unpack;
    }
    no strict 'refs';
    goto &{"QEV::$name"} if defined &{"QEV::$name"};
    # What perl itself would have said (QEV has no objects: a method is
    # called on the class name).
    my (undef, $file, $line) = caller;
    die qq{Can't locate object method "$name" via package "QEV" at $file line $line.\n}
        if @_ && defined $_[0] && !ref $_[0] && $_[0] eq 'QEV';
    die "Undefined subroutine &QEV::$name called at $file line $line.\n";
}

END {
    if (_is_clean() && $$ == $START_PID) {
        my $dir = $ENV{QEV_TEMP};
        local $!;
        rmdir $dir if defined $dir && length $dir && -d $dir;
    }
}

1;

__END__

=head1 NAME

QEV - Perl modules and scripts served from zip archives

=head1 SYNOPSIS

    use QEV 'app.qev';          # modules of app.qev become loadable

=head1 DESCRIPTION

The runtime support module of a packed program. It keeps the table of open
archives (C<@QEV::LibCache>, C<%QEV::LibCache>), serves modules out of them
through the hooks C<QEV::find_qev> (front of C<@INC>) and
C<QEV::find_qev_last> (end of C<@INC>), unpacks the program's archive once per
build into the directory "inc-<key>" of the private directory (C<QEV_TEMP>),
the key being the CRC-32 of the archive's member list (names, checksums,
sizes, modes), so that archives sharing a private directory never share an
extraction, and runs the archive's entry script "script/main.pl" from a copy
named by its CRC-32. Perl's library directory as C<Config> names it
(C<privlib>, C<privlibexp>) then becomes the extraction's F<lib/> when the
archive carries data files there (files that are neither Perl code nor
native libraries or autoloaded code under F<auto/>), so that modules reading
data files from there find the packed ones. The interpreter's version,
architecture name and library extension come from the front-end
(C<Internals::QEV::config>) when it runs the program, so that C<Config> is
compiled only for a program that uses it (or to point C<privlib> at data).

Clean mode is asked for by a C<QEV_CLEAN> that is set, not empty and does
not begin with "0", as the launcher reads it. In clean mode only the process
that loaded this module removes the (empty) private directory at its end.

Files in the private directory only ever appear complete: copies and the
extraction directory are written under temporary names and renamed into
place. C<QEV::write_whole(PATH, CONTENT, MODE)> is how a file is written so:
CONTENT (bytes, or code given a handle and the temporary name, true when it
has written the file) goes into a new file beside PATH, created exclusively,
closed with its error checked, given MODE when defined and renamed to PATH;
it returns PATH, or nothing with C<$!> set and nothing left behind.

What a warm start does not run (the unpacking under its lock, unique
names, C<write_whole>, reading a member's data, C<QEV::read_file>, the
archives named to C<import>, serving modules to a program that gave up its
privileges) is compiled from L<QEV::Unpack> on the first call of one of its
subs. The archive lookup behind the two hooks (with C<QEV::program_file>,
the opening of another archive and C<unqev> beyond an archive registered
already) is declared, and compiled from text kept in this file when one of
its subs is first called. C<QEV::SetupProgname> and
C<QEV::SetupTemp> are compiled only when C<QEV_PROGNAME> or C<QEV_TEMP> is
not set as the launcher sets them.

Archives are read with L<QEV::Archive>; Archive::Zip is loaded only when
an archive is written, or when a program asks a reader for a method that
only Archive::Zip has.

Archive members whose names are absolute or contain a ".." component are
never unpacked.

=cut
