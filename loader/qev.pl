#!/usr/bin/perl
eval 'exec perl -x -S "$0" ${1+"$@"}'
    if 0;    # not reached: the interpreter front-end runs this text itself
package __qev_pl;
# --- This script must not use any modules at compile time ---
#line 158

# Shared with the END block: the private directory and the file that
# carries the application archive.
my $qev_temp;
my $progname;

# Clean-up at the end of every run, a failed start-up included. Defined
# ahead of the start-up so that it is registered before anything runs.
END {
    # (To the program's own perl, $? is its exit status.)
    local $?;
    _clean_up() if defined &_clean_up;
}

BEGIN {
    Internals::QEV::BOOT() if defined &Internals::QEV::BOOT;

    # State of the start-up, visible to the subroutines below.
    # Started as the program's own perl: the set-up alone (_set_up_perl).
    my $as_perl = defined &Internals::QEV::as_perl && Internals::QEV::as_perl();
    my $quiet;
    my %Config;
    my $logfh;
    my ($data_pos, $start_pos, $zip_members);
    my (@qev_args, $out, $bundle, $cache_name, @option_dirs);
    my $tmp_serial = 0;
    # Perl-source module records not served yet: path => index entry.
    my %unserved;
    # The process that runs the start-up: the only one that removes the
    # private directory at its end (a forked child ends too, and its END
    # blocks run as well).
    my $start_pid = $$;

    # The end of a packed program, counted back from its last byte: the
    # cache name (41 bytes, NUL-padded), "CACHE", the distance from the
    # start of the appended data to the end of that distance (4 bytes,
    # big-endian), and the magic.
    sub TRAILER_LENGTH () { 58 }    # the whole of it, from the cache name on
    sub CACHE_TAG_BACK () { 18 }    # the name's last byte (a NUL), "CACHE"
    sub OFFSET_BACK ()    { 12 }    # the distance
    sub MAGIC_BACK ()     { 8 }     # the magic

    # One line of progress, unless quiet.
    sub outs {
        return if $quiet;
        my $line = join(' ', @_) . "\n";
        if ($logfh) { print $logfh $line } else { print STDOUT $line }
    }

    # A clean request, by the launcher's rule: QEV_CLEAN set, not empty and
    # not beginning with "0" (so "00" and "0.0" ask for nothing either).
    sub _clean_requested {
        my $value = $ENV{QEV_CLEAN};
        return defined $value && length $value && substr($value, 0, 1) ne '0';
    }

    sub _qev_init_env {
        my $was = $ENV{QEV_INITIALIZED};
        $ENV{QEV_INITIALIZED} = 2;
        # From here on QEV_CLEAN is there only when it requests a clean run,
        # so that a plain truth test of it, here and in the runtime
        # modules, follows the rule above.
        if (defined $was && $was == 1) {
            delete $ENV{QEV_CLEAN} unless _clean_requested();
            return;
        }
        _first_env();
    }

    sub _first_line {
        my ($text) = @_;
        return ($text =~ /^([^\n]*)/)[0];
    }

    # The program's file: as the launcher located it (a path of one line,
    # not in the private directory, naming a readable file), else searched
    # for as a plain perl or a directly started front-end must.
    sub _set_progname {
        my $given = $ENV{QEV_PROGNAME};
        my $temp = $ENV{QEV_TEMP};
        if (defined $given and $given !~ /[\r\n]/ and index($given, $Config{_delim}) >= 0
            and !($temp and index($given, $temp) >= 0) and -s $given and open(my $probe, '<', $given)) {
            $progname = $given;
            return;
        }
        _find_progname();
    }

    sub _set_qev_temp {
        my $given = $ENV{QEV_TEMP};
        if (defined $given and $given =~ /[^\r\n]/) {
            $qev_temp = _first_line($given);
            return;
        }
        _make_private_dir();
    }

    # A file named by a checksum in the private directory. Yields (nothing,
    # path) when a readable copy is there to reuse; otherwise (handle, path,
    # temporary name): the caller writes the content and hands all three to
    # _publish, which renames the complete file into place.
    sub _tempfile {
        my ($ext, $crc) = @_;
        $crc = '' unless defined $crc;
        my $path = "$qev_temp/$crc$ext";
        if (_clean_requested()) {
            unlink $path;
        }
        elsif (-f $path && -r _) {
            return (undef, $path);
        }
        my ($fh, $tmp) = _create_beside($path);
        return ($fh, $path, $tmp);
    }

    sub _fix_progname {
        $progname ||= $ENV{QEV_PROGNAME};
        $0 = $progname unless $as_perl;
        my $d = $Config{_delim};
        $progname = ".$d$progname" if index($progname, $d) < 0;
        $progname = _absolute_progname($progname) if $progname =~ /^\.\.?\Q$d\E/;
        $ENV{QEV_PROGNAME} = $progname;
    }

    # `len` bytes of _FH from `at` (or from the current position); the
    # caller has checked that they lie within the file.
    sub _read_exact {
        my ($len, $at) = @_;
        my $buf = '';
        _damaged('it cannot be read whole')
            unless (!defined $at or seek _FH, $at, 0) and (read(_FH, $buf, $len) // -1) == $len;
        return $buf;
    }

    # The same, from position `at`.
    sub _read_u32_at {
        my ($at) = @_;
        return unpack 'N', _read_exact(4, $at);
    }

    # The FILE records, checked before any of them is used: each lies whole
    # within the data, its content matches the checksum in its name, and the
    # records end at the zip archive or at the cache trailer, the zip with its
    # end record where the layout puts it. Sets $data_pos and $start_pos.
    # The index of the records, content not kept, is per record a hash of
    # its stored name (record), checksum (crc), path (name), and where its
    # content lies (at, len); a record without a checksum gets the one of
    # its content, to name its copies by. Those of Perl source go into
    # %unserved and %QEV::Heavy::ModuleCache by path; the others are
    # yielded.
    sub _read_index {
        my $end = (-s _FH) - TRAILER_LENGTH;    # where the cache trailer starts
        _damaged('it is shorter than its trailer') if $end < 0;
        my $offset_at = $end + TRAILER_LENGTH - OFFSET_BACK;
        my $pos = $offset_at - _read_u32_at($offset_at);
        _damaged('its data offset points outside the file') if $pos < 0 or $pos > $end;
        $data_pos = $pos;

        # The front-end walks and checks them, and the zip's end, and enters
        # the records of Perl source, in one call; a plain perl does it here
        # (in the cold half: no start of a packed program needs it).
        # It also reads the zip's member table, when the zip reader would
        # read the same (kept for _register_archive).
        my ($damage, $zip_at, @others) = defined &Internals::QEV::read_records
            ? Internals::QEV::read_records(fileno(_FH), $pos, $end, \%unserved,
                                           \%QEV::Heavy::ModuleCache, defined $ENV{QEV_TEMP},
                                           \$zip_members)
            : _walk_records($pos, $end);
        _damaged($damage) if defined $damage;
        $start_pos = $zip_at;
        return @others;
    }

    # Opens _FH on the program: true when data is appended to it (the magic
    # ends it). A program without the magic is looked at once more, for
    # appended data whose end is lost (the one line of damage, then).
    sub _locate {
        open(_FH, '<', $progname) or return;
        binmode _FH;
        my $magic = '';
        return 1 if seek(_FH, -MAGIC_BACK, 2) && read(_FH, $magic, MAGIC_BACK) == MAGIC_BACK
            && $magic eq "\nQEV.pm\n";
        # An executable without the magic may have lost its end: the cold
        # half looks (a script run by a plain perl needs none of it).
        _refuse_lost_end() if seek(_FH, 0, 0) && read(_FH, $magic, 4) == 4 && $magic eq "\x7fELF";
        return;
    }

    # The content of a record, from the program (inflated, when stored
    # compressed), checked again against the checksum of its index entry
    # (the file may have changed since the start).
    sub _record_content {
        my ($entry) = @_;
        return $entry->{buf} if defined $entry->{buf};
        my $content = _read_exact($entry->{len}, $entry->{at});
        $content = _inflate($content, $entry->{size}) if defined $entry->{size};
        _damaged(qq{module record "$entry->{name}" does not match its checksum})
            unless defined $content and sprintf('%08x', Internals::QEV::crc32($content)) eq $entry->{crc};
        return $content;
    }

    # The SIZE bytes that the zlib stream of a compressed record holds, or
    # undef. A plain perl has Compress::Raw::Zlib loaded by the walk.
    sub _inflate {
        my ($stream, $size) = @_;
        return Internals::QEV::inflate($stream, $size) if defined &Internals::QEV::inflate;
        # (More than zlib makes of that many bytes: no stream holds it.)
        return undef if $size > length($stream) * 1032 + 64;
        my ($z) = Compress::Raw::Zlib::Inflate->new(-Bufsize => $size + 1);
        my $out = '';
        my $status = $z ? $z->inflate($stream, $out) : -1;
        return $status == Compress::Raw::Zlib::Z_STREAM_END() && length $out == $size
            && !length $stream ? $out : undef;
    }

    # Places a record that is not Perl source: a library as a file named by
    # its checksum, a "shlib/" record under its own name. Either is written
    # only when missing. Yields the file of a "shlib/" record.
    sub _place_record {
        my ($entry, $base, $ext) = @_;
        my $path = $entry->{name};
        outs(qq{Unpacking file "$entry->{record}"...});
        return _place_shlib($entry, $base, $ext) if $path =~ m{\A/?shlib/};
        my ($fh, $file, $tmp) = _tempfile($ext, $entry->{crc});
        _write_record($entry, $fh, $file, $tmp, 0755) if $fh;
        $QEV::Heavy::FullCache{$path} = $file;
        $QEV::Heavy::FullCache{$file} = $path;
        return;
    }

    # The unserved Perl-source record that NAME asks for: the one of that
    # path, else one whose path ends in "/NAME".
    sub _take_record {
        my ($name) = @_;
        return delete $unserved{$name} if $unserved{$name};
        my $tail = "/$name";
        # (Every module the records do not hold comes this way: the few
        # that end right are sorted, not all.)
        for my $key (sort grep { length($_) >= length($tail) and substr($_, -length $tail) eq $tail }
                     keys %unserved) {
            # The hook stays in @INC while the program runs, so a request
            # for "base.pm" must not get "Digest/base.pm": a record found by
            # its tail is served only when it does not declare some other
            # package than the one the name asks for.
            # (The content is bytes: \w would match these word characters
            # only, and costs far more to compile in a class.)
            my ($declared) = _record_text($unserved{$key}) =~ /^\s*package\s+([A-Za-z0-9_:']+)/m;
            next if defined $declared and $name =~ /\.pm\z/
                and $declared ne join('::', split m{/}, substr($name, 0, -3));
            return delete $unserved{$key};
        }
        return;
    }

    # The text of a Perl-source record, for a look into it: a compressed
    # record's copy in the private directory when there is one (not
    # inflated again), else its content.
    sub _record_text {
        my ($entry) = @_;
        if (defined $entry->{size} and !_clean_requested()
            and open my $in, '<', "$qev_temp/$entry->{crc}.pm") {
            binmode $in;
            local $/;
            my $text = <$in>;
            return $text if defined $text and length $text == $entry->{size};
        }
        return _record_content($entry);
    }

    # The @INC hook of the module records, at the front of @INC for the life
    # of the process: serves each Perl-source record once, when it is first
    # required, from its copy in the private directory (written when
    # missing; a clean run's directory is its own, and is removed at its end).
    sub _record_hook {
        my (undef, $name) = @_;
        return if ref $name or !$name;
        # The program sees $! as perl leaves it after a require.
        local $!;
        my $entry = _take_record($name) or return;
        outs(qq{Unpacking file "$entry->{record}"...}) if $ENV{QEV_DEBUG};
        $INC{$name} = "/loader/$entry/$name";
        my ($fh, $file, $tmp) = _tempfile('.pm', $entry->{crc});
        _write_record($entry, $fh, $file, $tmp) if $fh;
        open my $in, '<', $file or die "Cannot open $file: $!\n";
        binmode $in;
        return $in unless $name eq 'DynaLoader.pm' and defined &QEV::Heavy::_dynaloader_waits
            and QEV::Heavy::_dynaloader_waits();
        # DynaLoader.pm after XSLoader booted the native part: its own boot
        # does not run again, so the hook goes in after its main code.
        my $source = do { local $/; <$in> };
        my $hook = "{ local \$!; QEV::Heavy::_hook_dynaloader() } 1;\n";
        $source =~ s/^(?=__(?:END|DATA)__\b)/$hook/m or $source .= "\n;$hook";
        return \$source;
    }

    # Puts ENTRIES at the front of @INC, behind the record hook when that
    # is there: the records come first.
    sub _inc_front {
        my $at = (@INC and ref $INC[0] and $INC[0] == \&_record_hook) ? 1 : 0;
        splice @INC, $at, 0, @_;
    }

    # What has to be in place before any record module runs: the
    # shared-library hook of the runtime, and the libraries of the
    # "shlib/" records (before any XS library of the records, which may
    # need them). The hook waits for DynaLoader when it is a record; from
    # the host's library it is required now, so that a host without it
    # fails here.
    sub _preload {
        my @shlibs = @_;
        return if !@shlibs and $unserved{'QEV/Heavy.pm'} and _wait_for_dynaloader();
        require QEV::Heavy;
        QEV::Heavy::_init_dynaloader();
        QEV::Heavy::_preload_shlibs(@shlibs) if @shlibs;
    }

    # A program that loads no native library needs neither DynaLoader nor
    # the runtime's hook of it (QEV::Heavy): both wait until DynaLoader's
    # native part is booted, by DynaLoader.pm at the end of its load or by
    # XSLoader at the start of its own, and come in right after that (the
    # same wait as QEV::Heavy's own, for when the runtime is loaded without
    # this script). True when the hook waits.
    my $dl_waiting;
    sub _wait_for_dynaloader {
        return 1 if $dl_waiting;
        return 0 if $INC{'DynaLoader.pm'} or defined &QEV::Heavy::_init_dynaloader
            or !defined &DynaLoader::boot_DynaLoader or defined &DynaLoader::dl_error;
        my $boot = \&DynaLoader::boot_DynaLoader;
        local $^W = 0;
        *DynaLoader::boot_DynaLoader = sub {
            my @result = $boot->(@_);
            require QEV::Heavy;
            QEV::Heavy::_booted();
            return @result;
        };
        return $dl_waiting = 1;
    }

    # The FILE records of the program: all of them checked, libraries placed
    # in the private directory, the Perl-source ones served by the record
    # hook when required.
    sub _load_records {
        local $SIG{__WARN__} = sub { };
        return unless _locate();
        my @shlibs;
        for my $entry (_read_index()) {
            my ($base, $ext) = $entry->{name} =~ m{\A(?:.*/)?(.*)(\..*)\z}s;
            my $file = _place_record($entry, $base, $ext);
            push @shlibs, $file if defined $file;
        }
        unshift @INC, \&_record_hook;
        _preload(@shlibs);
    }

    # The program's own archive, registered with the runtime under its path.
    sub _register_archive {
        _fix_progname();
        require QEV;
        require QEV::Archive;

        # The same descriptor as _FH, not a copy of it: every reader of it
        # seeks before it reads.
        open(my $fh, '<&=', fileno(_FH)) or die "$!: $@";
        binmode $fh;
        # Its layout was checked with the records; what the zip reader still
        # finds wrong is damage too, said in our one line, not in its own.
        my ($zip) = $zip_members
            ? QEV::Archive->with_members({ fh => $fh, name => $progname, shift => 0 }, $zip_members)
            : QEV::Archive->read_handle($fh, $progname);
        _damaged('its zip archive cannot be read') unless $zip;
        undef $zip_members;
        push @QEV::LibCache, $zip;
        $QEV::LibCache{$progname} = $zip;

        $quiet = !$ENV{QEV_DEBUG};
        outs(qq{\$ENV{QEV_TEMP} = "} . (defined $ENV{QEV_TEMP} ? $ENV{QEV_TEMP} : '') . '"');
        return unless defined $ENV{QEV_TEMP};
        # Libraries the archive carries under "shlib/" (few programs have
        # any).
        _extract_shlibs($zip) if grep { $_->fileName =~ m{\A/?shlib/} } $zip->members;
    }

    # Subs that only the start-up runs, done with: freed, so that what is
    # compiled next (the runtime, then the program) reuses their memory.
    # Those of the records go once the records are read, the rest before
    # the program is compiled. What can still be called (the record hook and
    # what it calls, _inc_front, _wait_for_dynaloader, outs, the clean-up,
    # the cold half) stays.
    sub _free_start_up {
        undef &{"__qev_pl::$_"} for @_;
    }

    # Runs the script or archive named on the command line.
    sub _run_named {
        package main;
        __qev_pl::_free_start_up(qw(_fix_progname _preload _register_archive _start_up));
        require QEV;
        __qev_pl::_inc_front(\&QEV::find_qev);
        QEV->import(@qev_args);
        die qq{qev.pl: Can't open perl script "$progname": No such file or directory\n}
            unless -e $progname;
        die qq{qev.pl: Can't open perl script "$progname": Is a directory\n}
            if -d _;
        # The current directory is not searched for a bare name.
        my $file = $progname =~ m{\A(?:/|\.\.?/)} ? $progname : "./$progname";
        my $result = do $file;
        my $err = $@;
        if (!defined $result and $err eq '' and $!) {
            die qq{qev.pl: Can't open perl script "$progname": $!\n} unless -r $file;
        }
        exit $1 if $err =~ /\A_TK_EXIT_\((\d+)\)/;
        die $err if $err ne '';
    }

    # As the program's own perl, the front-end has perl run the command line
    # as it is, this set-up ahead of its program: that program finds the
    # modules of the packed program's archive and the runtime's records the
    # way the packed program does (its archive's entry script narrows @INC
    # so), behind the directories of -I, PERL5LIB and the like, and $^X
    # names the own perl. Nothing is run; @ARGV and $0 stay as perl set them.
    sub _set_up_perl {
        package main;
        __qev_pl::_free_start_up(qw(_fix_progname _preload _register_archive _start_up));
        $quiet = !$ENV{QEV_DEBUG};
        require QEV;
        # What QEV's import does for the program, but the run of its entry
        # script.
        QEV::_serve_program(QEV::_search_hooks());

        my $temp = QEV::_catdir($ENV{QEV_TEMP} // '');
        my $packed = sub {
            ref $_ eq 'CODE'
                ? $_ == \&QEV::find_qev || $_ == \&QEV::find_qev_last || $_ == \&QEV::find_qev_unprivileged
                : !ref $_ && index($_, $temp) == 0;
        };
        @INC = ((grep { !ref $_ && !$packed->() } @INC), (grep { $packed->() } @INC),
                \&__qev_pl::_record_hook);
        my $perl = Internals::QEV::own_perl();
        $^X = $perl if defined $perl;
    }

    sub _clean_up {
        return unless _clean_requested() and defined $qev_temp and $qev_temp ne '';
        # A forked child leaves the directory to the process that made it.
        return unless $$ == $start_pid;
        _remove_private_dir();
    }

    # The cold half: what a warm start never runs (the packer options and
    # the output mode, the start of a program that no launcher prepared,
    # making the private directory, writing files into it, the checks of
    # the records in Perl and what damage they find, the clean-up of a clean
    # run). It is kept as text below and compiled, with the line numbers it
    # has in this file, when one of its subroutines is first called. So is
    # the part for the "shlib/" libraries, on its own: a program that
    # carries some runs it on every start, and needs no more.
    my %compiled;
    sub AUTOLOAD {
        my $name = our $AUTOLOAD;
        my $part = $name =~ /\A__qev_pl::_(?:place_shlib|extract_shlibs)\z/ ? 'shlib part' : 'cold half';
        _compile_text(_text_after_end($part)) unless $compiled{$part}++;
        die "Undefined subroutine &$name called" unless defined &$name;
        goto &$name;
    }

    sub _compile_text {
        my ($text, $line) = @_;
        # The variables of the start-up that the text uses, named here so
        # that it still finds them once the start-up has returned (the
        # clean-up runs at the very end).
        my @shared = \($quiet, %Config, $logfh, $data_pos, $start_pos, @qev_args, $out,
                       $bundle, $cache_name, @option_dirs, $tmp_serial, $start_pid, %unserved);
        my $file = __FILE__;
        local $@;
        eval qq{#line $line "$file"\n$text\n1;} or die $@;
    }

    # The text of PART and the line number it starts at. Each part is kept
    # after __END__ below, under a line naming both: the front-end hands
    # over the text that follows __END__ in the bootstrap it carries; a
    # plain perl reads it from this file now (the program may change
    # directory before it is needed).
    my $after_end = defined &Internals::QEV::text_after_end ? undef : _own_text_after_end(__FILE__);
    sub _text_after_end {
        my ($part) = @_;
        $after_end = Internals::QEV::text_after_end()
            if !defined $after_end and defined &Internals::QEV::text_after_end;
        defined $after_end and $after_end =~ /^#__qev_pl \Q$part\E, line (\d+)\n(.*?)(?=^#__qev_pl |\z)/ms
            or die "qev.pl: the $part is missing after __END__ (run this script from its file)\n";
        return ($2, $1);
    }
    sub _own_text_after_end {
        my ($own_file) = @_;
        open(my $fh, '<', $own_file) or return undef;
        local $/;
        my $text = <$fh>;
        return $text =~ s/\A.*?^__END__\n//ms ? $text : undef;
    }
#line 1268

    # The start-up: the environment, the program's file and private
    # directory, its records, the packer options (and the output mode, which
    # ends here), its archive.
    sub _start_up {
        _qev_init_env();

        if ($ENV{QEV_ARGV_0}) {
            my $n = $ENV{QEV_ARGC};
            @ARGV = defined $n ? map { $ENV{"QEV_ARGV_$_"} } 1 .. $n - 1 : ();
            $0 = $ENV{QEV_ARGV_0};
        }
        else {
            delete $ENV{$_} for grep { /\AQEV_ARGV_/ } keys %ENV;
        }

        $quiet = !$ENV{QEV_DEBUG};
        %Config = (
            path_sep => $^O =~ /\AMSWin/ ? ';' : ':',
            _exe     => $^O =~ /\A(?:MSWin|OS2|cygwin)/ ? '.exe' : '',
            _delim   => ($^O =~ /\AMSWin/ || $^O =~ /OS2/) ? '\\' : '/',
        );
        _set_progname();
        _set_qev_temp();

        _load_records();
        _free_start_up(qw(_qev_init_env _first_line _set_progname _set_qev_temp
                          _read_u32_at _read_index _locate _place_record _load_records));

        # Packer options, or the application's arguments (all of them, the
        # first "--qev-options" too, for a program that takes none).
        delete $ENV{QEV_APP_REUSE};
        $quiet = 0 unless $ENV{QEV_DEBUG};
        if (!$as_perl and (!defined $start_pos or (@ARGV and $ARGV[0] eq '--qev-options'
                and _takes_options($zip_members) and shift @ARGV))) {
            # Every option begins with "-": the code that reads them is
            # compiled only when there are some.
            _read_options() if @ARGV and $ARGV[0] =~ /\A-/;
        }
        _write_program() if defined $out;

        _register_archive() if defined $start_pos;
        unless ($as_perl or %QEV::LibCache and $QEV::LibCache{$progname}) {
            die "Usage: $0 [ -Alib.qev ] [ -Idir ] [ -Mmodule ] [ src.qev ] [ program.pl ]\n"
                . "       $0 [ -B|-b ] [-Ooutfile] src.qev\n"
                unless @ARGV;
            $progname = $0 = $ENV{QEV_PROGNAME} = shift @ARGV;
        }
    }

    eval {
        _start_up();
        $as_perl ? _set_up_perl() : _run_named();
    };
    $::__ERROR = $@ if $@;
}

if (defined $::__ERROR and length $::__ERROR) {
    exit $1 if $::__ERROR =~ /\A_TK_EXIT_\((\d+)\)/;
    die $::__ERROR;
}

#line 1011
__END__
#__qev_pl shlib part, line 576
    # The "shlib/" members of the archive, written into the private
    # directory when missing, and preloaded.
    sub _extract_shlibs {
        my ($zip) = @_;
        require Config;
        my ($version, $arch) = @Config::Config{qw(version archname)};
        my @placed;
        for my $member ($zip->members) {
            next if $member->isDirectory;
            my $name = $member->fileName;
            next unless $name =~ m{\A/?shlib/(?:$version/)?(?:$arch/)?([^/]+)\z};
            my $leaf = $1;
            next if $leaf eq '.' or $leaf eq '..';
            my $dest = "$ENV{QEV_TEMP}$Config{_delim}$leaf";
            if (-f $dest and -s _ == $member->uncompressedSize) {
                outs(qq{Skipping "$name" since it already exists at "$dest"});
                push @placed, $dest;
                next;
            }
            outs(qq{Extracting "$name" to "$dest"});
            my $tmp = "$dest.tmp-$$-" . ++$tmp_serial;
            if ($member->extractToFileNamed($tmp) == 0 and rename $tmp, $dest) {
                chmod 0555, $dest if $^O eq 'hpux';
                push @placed, $dest;
            }
            else {
                unlink $tmp;
            }
        }
        _preload(@placed) if @placed;
    }

    # Places a "shlib/" record under its own name in the private directory,
    # written when missing. Yields its file.
    sub _place_shlib {
        my ($entry, $base, $ext) = @_;
        my $path = $entry->{name};
        my $leaf = defined $ext ? "$base$ext" : ($path =~ m{([^/]*)\z})[0];
        my $file = "$ENV{QEV_TEMP}/$leaf";
        outs("SHLIB: $file\n");
        return if $leaf eq '' or $leaf eq '..';
        _write_whole($file, _record_content($entry))
            if _clean_requested() or !-f $file or -s _ != ($entry->{size} // $entry->{len});
        return $file;
    }
#__qev_pl cold half, line 625
    # A packed program whose appended data does not hold together: one line,
    # status 255, before anything of it is used, run or written.
    sub _damaged {
        my ($what) = @_;
        print STDERR "$0: this program file is damaged ($what); build or download it again\n";
        die "_TK_EXIT_(255)\n";
    }

    # A program file that does not end with the magic. An executable whose
    # file is longer than its own image (by its ELF headers) had data
    # appended, whose end is lost: a download cut short, or bytes added
    # after it. One that is shorter was cut inside the image. Either is
    # damaged, before any argument is read. A script, or an executable that
    # is its image alone (the plain loader, the front-end), goes on.
    sub _refuse_lost_end {
        my $end = _image_end();
        return unless defined $end;
        my $size = -s _FH;
        _damaged('it does not end with its trailer') if $size > $end;
        _damaged('it is shorter than its executable image') if $size < $end;
    }

    # Where the executable image of the file open on _FH ends: the end of
    # its section header table, of its last segment or of its last section
    # with content in the file, whichever is latest. Undef for a file that
    # is not ELF.
    sub _image_end {
        my $head = '';
        return undef unless seek(_FH, 0, 0) and (read(_FH, $head, 64) // 0) == 64
            and substr($head, 0, 4) eq "\x7fELF";
        my ($class, $order) = unpack 'x4 C C', $head;
        return undef unless ($class == 1 or $class == 2) and ($order == 1 or $order == 2);
        my $half = $order == 1 ? 'v' : 'n';
        my $word = $order == 1 ? 'V' : 'N';
        my $addr = $class == 1 ? $word : $order == 1 ? 'Q<' : 'Q>';
        my ($ph_off, $sh_off, $ph_size, $ph_count, $sh_size, $sh_count) =
            unpack(($class == 2 ? 'x32' : 'x28') . " $addr $addr x6 $half $half $half $half", $head);
        # How an entry gives its offset and length in the file (a section
        # its type first: one of type 8, "no bits", takes no room there).
        my $segment = $class == 2 ? "x8 $addr x16 $addr" : "x4 $word x8 $word";
        my $section = $class == 2 ? "x4 $word x16 $addr $addr" : "x4 $word x8 $word $word";
        my $file_size = -s _FH;
        my $end = 64;
        for my $table ([$ph_off, $ph_size, $ph_count, $segment, 0], [$sh_off, $sh_size, $sh_count, $section, 1]) {
            my ($at, $size, $count, $entry, $typed) = @$table;
            next unless $count;
            my $table_end = $at + $size * $count;
            $end = $table_end if $table_end > $end;
            my $bytes = '';
            next unless $size >= 24 and $table_end <= $file_size and seek(_FH, $at, 0)
                and (read(_FH, $bytes, $size * $count) // 0) == $size * $count;
            for my $i (0 .. $count - 1) {
                my @field = unpack $entry, substr($bytes, $i * $size, $size);
                next if $typed and shift(@field) == 8;
                my ($offset, $length) = @field;
                $end = $offset + $length if $offset + $length > $end;
            }
        }
        return $end;
    }

    # Whether the program takes "--qev-options": not when its archive holds
    # the member NO_OPTIONS_MEMBER (a program that others give arguments to,
    # packed by qevc --no-qev-options). MEMBERS: the archive's member table
    # as the front-end read it, else nothing (it is read here).
    sub NO_OPTIONS_MEMBER () { 'no-qev-options' }
    sub _takes_options {
        my ($members) = @_;
        unless ($members) {
            require QEV::Archive;
            my ($zip) = QEV::Archive->read_handle(\*_FH, $progname);
            _damaged('its zip archive cannot be read') unless $zip;
            $members = [$zip->members];
        }
        return !grep { $_->{name} eq NO_OPTIONS_MEMBER } @$members;
    }

    # The walk of the records in Perl, with the front-end's checks and
    # messages (_damaged ends the start at the first damage), and its entry
    # of the records of Perl source: (undef, the position of the zip or
    # undef, one hash per other record).
    sub _walk_records {
        my ($pos, $end) = @_;
        seek _FH, $pos, 0;
        my ($zip_at, @index);
        while ($pos < $end) {
            my $tag = $pos + 4 <= $end ? _read_exact(4) : '';
            if ($tag eq "PK\003\004") {
                $zip_at = $pos;
                last;
            }
            my $deflated = $tag eq 'FILZ';
            _damaged("byte $pos holds neither a module record nor the zip archive")
                if $tag ne 'FILE' and !$deflated;
            my $room = $end - $pos - 12;
            my $n = $room >= 0 ? _read_u32_at() : -1;
            my $name = $n >= 0 && $n <= $room ? _read_exact($n) : undef;
            my $c = defined $name ? _read_u32_at() : -1;
            _damaged("the module record at byte $pos runs past the end of its data")
                if $c < 0 or $c > $room - $n;
            my ($crc, $path) = $name =~ m{\A([0-9a-f]{8})/(.*)\z}s ? ($1, $2) : (undef, $name);
            # A compressed record: the checksum of its name and the rest, the
            # size of the bytes it holds, their zlib stream; inflated when
            # used.
            my ($head, $stream_sum, $size) = (0);
            if ($deflated and $c >= 8 and defined $crc) {
                ($stream_sum, $size) = unpack 'N a4', _read_exact(8);
                $head = 8;
            }
            my $sum = !$deflated ? _crc_of_next($c)
                    : $head ? _crc_of_next($c - 8, Internals::QEV::crc32($name . $size)) : undef;
            _damaged(qq{module record "$path" does not match its checksum})
                if $deflated ? !$head || hex($sum) != $stream_sum : defined $crc && $crc ne $sum;
            push @index, { record => $name, crc => $deflated ? $crc : $sum, name => $path,
                           at => $pos + 12 + $n + $head, len => $c - $head,
                           $deflated ? (size => unpack 'N', $size) : () };
            $pos += 12 + $n + $c;
            # Records are inflated by zlib's own module under a plain perl,
            # loaded now from perl's library (not from a record: that one
            # would have to be inflated first).
            require Compress::Raw::Zlib if $deflated and !defined &Internals::QEV::inflate;
        }
        $start_pos = $zip_at;
        _check_zip_end($end);
        # The records of Perl source are served by the hook when required:
        # no extension, or one of Perl's own (not a "shlib/" record, when
        # those are placed as libraries).
        my @others;
        for my $entry (@index) {
            my $name = $entry->{name};
            if (!($name =~ m{\A/?shlib/} and defined $ENV{QEV_TEMP})
                and ($name !~ /\./ or $name =~ /\.(?:pm|pl|ix|al)\z/i)) {
                $QEV::Heavy::ModuleCache{$name} = $unserved{$name} = $entry;
            }
            else {
                push @others, $entry;
            }
        }
        return (undef, $zip_at, @others);
    }

    # The zip's end record stands right before the trailer, and its central
    # directory right before it. Such an end record promises a zip: then one
    # must start where the records end, and the directory lie after it, its
    # entries one after the other to its end, each pointing into the zip.
    sub _check_zip_end {
        my ($end) = @_;
        my $at = $end - 22;
        my $eocd = $at >= 0 ? _read_exact(22, $at) : '';
        my ($sig, $count, $cd_size, $cd_offset) = length $eocd ? unpack('a4 x6 v V V', $eocd) : ('');
        my $promised = $sig eq "PK\005\006" && $cd_offset + $cd_size == $at;
        unless (defined $start_pos) {
            _damaged('its zip archive does not start where the module records end') if $promised;
            return;
        }
        _damaged('its zip archive has no end record before the trailer') unless $promised;
        _damaged('its zip archive\'s central directory lies outside the archive')
            if $cd_offset < $start_pos + 4;
        my $cd = _read_exact($cd_size, $cd_offset);
        my ($pos, $seen) = (0, 0);
        while ($pos + 46 <= $cd_size and substr($cd, $pos, 4) eq "PK\001\002") {
            my ($name, $extra, $comment, $local) = unpack 'v3 x8 V', substr($cd, $pos + 28, 18);
            last if $local < $start_pos or $local >= $cd_offset;
            $pos += 46 + $name + $extra + $comment;
            $seen++;
        }
        _damaged('its zip archive\'s central directory is damaged')
            unless $pos == $cd_size and $seen == $count;
    }

    # The checksum of the next `len` bytes of _FH, which lie within the file
    # (continuing checksum `crc` of bytes before them, if given); read a
    # piece at a time, so that none of them is kept.
    sub _crc_of_next {
        my ($len, $crc) = @_;
        $crc //= 0;
        my $piece = '';
        while ($len > 0) {
            my $n = $len < 65536 ? $len : 65536;
            _damaged('it cannot be read whole') unless (read(_FH, $piece, $n) // -1) == $n;
            $crc = Internals::QEV::crc32($piece, $crc);
            $len -= $n;
        }
        return sprintf '%08x', $crc;
    }

    # The environment of a start that no launcher prepared: the variables
    # of an earlier program dropped, the global settings taken over, the
    # clean slot read.
    sub _first_env {
        delete @ENV{qw(QEV_SPAWNED QEV_TEMP QEV_CLEAN QEV_DEBUG QEV_CACHE
                       QEV_PROGNAME QEV_ARGC QEV_ARGV_0)};
        for my $word (qw(TMPDIR TEMP CLEAN DEBUG)) {
            $ENV{"QEV_$word"} = $ENV{"QEV_GLOBAL_$word"}
                if exists $ENV{"QEV_GLOBAL_$word"};
        }
        if ($ENV{QEV_TEMP}) {
            $ENV{QEV_TEMP} = _checked_global_temp($ENV{QEV_TEMP});
            delete $ENV{QEV_CLEAN};
        }
        elsif (!exists $ENV{QEV_GLOBAL_CLEAN}) {
            # The clean slot: a packer writes "QEV_CLEAN=<value>" over the
            # blanks after the marker.
            my $slot = substr('__ENV_QEV_CLEAN__               ', 17);
            $ENV{QEV_CLEAN} = $1 if $slot =~ /^QEV_CLEAN=(\S+)/;
        }
        delete $ENV{QEV_CLEAN} unless _clean_requested();
    }

    # The user's fixed private directory (the value of QEV_GLOBAL_TEMP): the
    # directory above it must pass the rule of a base directory
    # (_closed_chain, on its real path), and the directory itself, when it
    # exists, be a real directory of ours closed to group and others. Yields
    # its path built on that real path; anything else ends the start with
    # one line, status 255.
    sub _checked_global_temp {
        my ($value) = @_;
        my $dir = _first_line($value);
        return $dir if $^O eq 'MSWin32';
        my $real = length $dir ? _real_path($dir, 1) : undef;
        if (defined $real) {
            (my $above = $real) =~ s{/[^/]*\z}{};
            my @st = lstat $real;
            my $closed = !@st || (-d _ and $st[4] == $> and !($st[2] & 022));
            return $real if $closed and _closed_chain(length $above ? $above : '/');
        }
        print STDERR "qev.pl: refusing QEV_GLOBAL_TEMP directory $dir (it and every directory above it "
            . "must be owned by you or root and closed to others)\n";
        die "_TK_EXIT_(255)\n";
    }

    # The search for the program's file (the launcher's path could not be
    # taken as it is).
    sub _find_progname {
        my $given = $ENV{QEV_PROGNAME};
        $progname = _first_line($given) if defined $given && $given =~ /[^\r\n]/;
        $progname ||= $0;
        my $d = $Config{_delim};
        if ($ENV{QEV_TEMP} and index($progname, $ENV{QEV_TEMP}) >= 0) {
            $progname = substr($progname, rindex($progname, $d) + 1);
        }
        if (!$ENV{QEV_PROGNAME} or index($progname, $d) >= 0) {
            return if -s $progname && open(my $probe, '<', $progname);
            if (-s "$progname$Config{_exe}") {
                $progname .= $Config{_exe};
                return;
            }
        }
        for my $dir (split /\Q$Config{path_sep}\E/, defined $ENV{PATH} ? $ENV{PATH} : '') {
            next if exists $ENV{QEV_TEMP} and $dir eq $ENV{QEV_TEMP};
            $dir =~ s/\Q$d\E\z//;
            my $candidate = "$dir$d$progname";
            if (-s "$candidate$Config{_exe}") {
                $progname = "$candidate$Config{_exe}";
                return;
            }
            if (-s $candidate) {
                $progname = $candidate;
                return;
            }
        }
    }

    # A program path relative to the current directory, made absolute.
    sub _absolute_progname {
        my ($path) = @_;
        # Cwd is a record, loaded on demand: asking it costs far less than
        # starting "pwd".
        eval { require Cwd } unless defined &Cwd::getcwd or $^O eq 'MSWin32';
        my $cwd = defined &Cwd::getcwd ? Cwd::getcwd()
                : defined &Win32::GetCwd ? Win32::GetCwd()
                : `pwd`;
        $cwd = '' unless defined $cwd;
        $cwd =~ s/\r?\n\z//;
        return "$cwd$Config{_delim}$path";
    }

    # Writes a record's copy into the private directory (the handle, path
    # and temporary name from _tempfile).
    sub _write_record {
        my ($entry, $fh, $file, $tmp, $mode) = @_;
        print $fh _record_content($entry);
        _publish($fh, $file, $tmp, $mode);
    }

    # New files in the private directory: created exclusively, write only,
    # never through a symbolic link. The front-end knows this platform's
    # values of the flags; Fcntl cannot be loaded this early, but a plain
    # perl running this script has its own.
    my $O_NEW;
    sub _o_new {
        return $O_NEW //= Internals::QEV::O_NEW() if defined &Internals::QEV::O_NEW;
        unless (defined &Fcntl::O_WRONLY) {
            # From the interpreter's own library, not the records: the copy
            # being written may be the record of Fcntl itself (the hook has
            # entered it in %INC already).
            local @INC = grep { !ref $_ or $_ != \&_record_hook } @INC;
            if ($INC{'Fcntl.pm'}) { delete local $INC{'Fcntl.pm'}; require Fcntl }
            else                  { require Fcntl }
        }
        return $O_NEW //= Fcntl::O_WRONLY() | Fcntl::O_CREAT() | Fcntl::O_EXCL() | Fcntl::O_NOFOLLOW();
    }

    # The packer options: letter => what it does with the text glued to it.
    # The dist command letters hand over to the packer half.
    my %options = (
        A => sub { unshift @qev_args, $_[0] },
        I => sub { push @option_dirs, $_[0] },
        M => sub { eval "use $_[0]; 1" },
        O => sub { $out = $_[0] },
        b => sub { $bundle = 'site' },
        B => sub { $bundle = 'all' },
        q => sub { $quiet = 1 },
        T => sub { $cache_name = $_[0] },
        L => sub {
            open($logfh, '>>', $_[0]) or die "XXX: Cannot open log: $!";
            select((select($logfh), $| = 1)[0]);
        },
        map { my $letter = $_; ($letter => sub { _packer('dist_command', $letter, \&init_inc) }) }
            qw(p i u s v),
    );

    sub _user_name {
        my $name;
        $name = Win32::LoginName() if defined &Win32::LoginName;
        $name ||= eval { (getpwuid($>))[0] };
        $name ||= $ENV{USERNAME} || $ENV{USER} || 'SYSTEM';
        $name =~ s/\W/_/g;
        return $name;
    }

    # The user directory must be ours alone before anything is written or
    # run from it: true when it is.
    sub _check_user_dir {
        my ($dir) = @_;
        my @st = lstat $dir;
        return @st && -d _ && $st[4] == $> && ($st[2] & 077) == 0;
    }

    # A directory to make the user directory in, as its real path (what
    # the user directory is then made in): a writable directory where no
    # other account can put something of its own in place of it or of any
    # directory above it (_closed_chain). Nothing for any other.
    sub _usable_base {
        my ($dir) = @_;
        return unless defined $dir && length $dir;
        my @st = stat $dir;
        return unless @st && -d _ && -w _;
        return $dir if $^O eq 'MSWin32';
        my $real = _real_path($dir);
        return unless defined $real and _closed_chain($real) and -w $real;
        return $real;
    }

    # True when every directory from "/" down to PATH (absolute, without
    # "." or ".." parts) is a real directory owned by root or by us, and
    # not writable by group or others unless it has the sticky bit: no
    # other account can then put anything in place of a directory on the
    # way (OpenSSH trusts a file by the same rule).
    sub _closed_chain {
        my ($path) = @_;
        return unless $path =~ m{\A/};
        my @parts = grep { length } split m{/}, $path;
        my $at = '';
        for my $i (0 .. @parts) {
            if ($i) {
                return if $parts[$i - 1] eq '.' or $parts[$i - 1] eq '..';
                $at .= "/$parts[$i - 1]";
            }
            my @st = lstat($i ? $at : '/');
            return unless @st and -d _ and ($st[4] == $> or $st[4] == 0)
                and (!($st[2] & 022) or $st[2] & 01000);
        }
        return 1;
    }

    # The real path of PATH: absolute, every symbolic link, "." and ".."
    # resolved (a link that is its last part left as it is, with
    # KEEP_LAST). Nothing when the working directory is unknown, or links
    # lead nowhere or in circles.
    sub _real_path {
        my ($path, $keep_last) = @_;
        if ($path !~ m{\A/}) {
            my $cwd = _current_dir();
            return unless defined $cwd;
            $path = "$cwd/$path";
        }
        my @todo = grep { length } split m{/}, $path;
        my @done;
        my $links = 0;
        while (@todo) {
            my $part = shift @todo;
            next if $part eq '.';
            if ($part eq '..') {
                pop @done;
                next;
            }
            my $at = join '/', '', @done, $part;
            if (-l $at and !($keep_last and !@todo)) {
                my $target = readlink $at;
                return if !defined $target or ++$links > 40;
                @done = () if $target =~ m{\A/};
                unshift @todo, grep { length } split m{/}, $target;
                next;
            }
            push @done, $part;
        }
        return join('/', '', @done) || '/';
    }

    # The working directory: PWD when it names it, else Cwd's answer (a
    # record; loaded only then).
    sub _current_dir {
        my $pwd = $ENV{PWD};
        my @here = stat '.';
        if (defined $pwd and $pwd =~ m{\A/} and @here) {
            my @there = stat $pwd;
            return $pwd if @there and $there[0] == $here[0] and $there[1] == $here[1];
        }
        return eval { require Cwd; Cwd::getcwd() };
    }

    # Where the user directory goes when the usual one cannot be used: the
    # per-user runtime directory, else the cache folder of a home directory
    # of our own (made when missing), each by its real path and only where
    # the rule of a base directory allows. Nothing when `which` has none.
    sub _fallback_base {
        my ($which) = @_;
        return _usable_base($ENV{XDG_RUNTIME_DIR}) if $which == 0;
        my $home = $ENV{HOME};
        return unless defined $home && length $home;
        $home = _real_path($home) unless $^O eq 'MSWin32';
        return unless defined $home and ($^O eq 'MSWin32' or _closed_chain($home));
        my @st = stat $home;
        return unless @st && $st[4] == $>;
        my $cache = "$home$Config{_delim}.cache";
        mkdir $cache, 0700;
        return _usable_base($cache);
    }

    # Digest of a file, for the name of its private directory: SHA-1,
    # else MD5, else its modification time.
    sub _digest_file {
        my ($file, $mtime) = @_;
        my $digest;
        for my $try (
            sub { require Digest::SHA; Digest::SHA->new(1) },
            sub { require Digest::SHA1; Digest::SHA1->new },
            sub { require Digest::MD5; Digest::MD5->new },
        ) {
            last if $digest = eval { $try->() };
        }
        return $mtime unless $digest;
        my $v = defined $Digest::SHA::VERSION ? $Digest::SHA::VERSION : '';
        if (ref($digest) eq 'Digest::SHA' and ($v eq '5.38' or $v eq '5.39')) {
            $digest->addfile($file, 'b');
        }
        else {
            open my $fh, '<', $file or return $mtime;
            binmode $fh;
            $digest->addfile($fh);
        }
        return lc $digest->hexdigest;
    }

    # The cache name from the trailer of a packed program, or nothing.
    sub _trailer_cache_name {
        my ($file) = @_;
        open my $fh, '<', $file or return;
        binmode $fh;
        my $tag = '';
        return unless seek($fh, -CACHE_TAG_BACK, 2) and read($fh, $tag, 6) == 6 and $tag eq "\0CACHE";
        my $name = '';
        return unless seek($fh, -TRAILER_LENGTH, 2) and read($fh, $name, 41) == 41;
        # The name ends at its first NUL, as the launcher reads it. One that
        # holds another control byte is damage: cut at a line break, it
        # would name another directory than the launcher's.
        $name =~ s/\0.*//s;
        _damaged('its cache name holds a control character') if $name =~ /[\x00-\x1f\x7f]/;
        # One path component: anything else counts as no name.
        return if $name eq '' or $name =~ m{[/\\]} or $name eq '.' or $name eq '..';
        return $name;
    }

    # (handle, temporary name) for writing `path` whole: a new file in the
    # same directory, which _publish renames into place.
    sub _create_beside {
        my ($path) = @_;
        (my $dir = $path) =~ s{/[^/]*\z}{};
        my $tmp = "$dir/.tmp-$$-" . ++$tmp_serial;
        unlink $tmp;    # left by an earlier process of the same id
        sysopen(my $fh, $tmp, _o_new(), 0644) or die "Cannot create $path: $!\n";
        binmode $fh;
        return ($fh, $tmp);
    }

    sub _publish {
        my ($fh, $path, $tmp, $mode) = @_;
        my $ok = close $fh;
        chmod $mode, $tmp if $ok && defined $mode;
        $ok &&= rename $tmp, $path;
        return 1 if $ok;
        my $err = "$!";
        unlink $tmp;
        die "Cannot create $path: $err\n";
    }

    # Writes `content` to `path` whole: a temporary name first, then renamed.
    sub _write_whole {
        my ($path, $content, $mode) = @_;
        my ($fh, $tmp) = _create_beside($path);
        print $fh $content;
        _publish($fh, $path, $tmp, $mode);
    }

    sub init_inc {
        require Config;
        push @INC, grep { defined } map { $Config::Config{$_} }
            qw(archlibexp privlibexp sitearchexp sitelibexp vendorarchexp vendorlibexp);
    }

    # The packer options, each one argument, value glued to the letter; the
    # include directories they name come at the front of @INC, behind the
    # records.
    sub _read_options {
        if (@ARGV and $ARGV[0] eq '--reuse') {
            shift @ARGV;
            $ENV{QEV_APP_REUSE} = shift @ARGV;
            return;
        }
        my $letters = join '', sort keys %options;
        while (@ARGV and $ARGV[0] =~ /\A-([\Q$letters\E])(.*)\z/s) {
            my ($letter, $value) = ($1, $2);
            shift @ARGV;
            $options{$letter}->($value);
        }
        _inc_front(@option_dirs);
        @option_dirs = ();
    }

    # Runs FUNCTION of the packer half, which is compiled on first use.
    sub _packer {
        my ($function, @args) = @_;
        require QEV::Packer;
        return QEV::Packer->can($function)->(@args);
    }

    # The "qev:" section of an archive's META.yml: key => value.
    sub _meta_settings {
        my ($meta) = @_;
        my %setting;
        return %setting unless defined $meta and length $meta;
        return %setting unless $meta =~ s/\A.*?^qev:[^\n]*\n//ms;
        $meta =~ s/^\S.*//ms;
        for my $line (split /\n/, $meta) {
            $setting{$1} = $2 if $line =~ /\A  ([^:\s][^:]*): (.*?)\r?\z/;
        }
        return %setting;
    }

    # Writes every setting into the slots of the loader part. The slot text is
    # read by code (this script's own slot is a string literal), so a value is
    # a plain word that fits the blanks after the marker.
    sub _fill_slots {
        my ($loader, %setting) = @_;
        # A running program that was packed with settings of its own hands on
        # blank slots: the new program gets its own archive's settings.
        $$loader =~ s{(__ENV_QEV_([A-Z_]+?)__)(QEV_\2=\S*)( *)}{$1 . (' ' x (length($3) + length($4)))}ge;
        for my $key (sort keys %setting) {
            my $value = $setting{$key};
            $value = $2 if $value =~ /\A(['"])(.*)\1\z/s;
            # A value such as "00" would ask for a clean run in one reader's
            # eyes and not in another's: the clean setting is 0 or 1.
            die "qev.pl: setting '$key' in META.yml must be 0 or 1, not '$setting{$key}'\n"
                if lc $key eq 'clean' and $value ne '0' and $value ne '1';
            next unless $value;
            my $marker = '__ENV_QEV_' . uc($key) . '__';
            my $text = 'QEV_' . uc($key) . "=$value";
            next unless $$loader =~ /\Q$marker\E /;
            die "qev.pl: setting '$key' in META.yml has a value that cannot be stored in the program: "
                . "only printable characters without blanks, quotes or backslashes are allowed\n"
                if $value !~ /\A[\x21-\x7e]*\z/ or $value =~ /['"\\]/;
            $$loader =~ s{\Q$marker\E( +)}{
                my $room = length $1;
                die "qev.pl: setting '$key' in META.yml does not fit in the program: '$text' needs "
                    . length($text) . " characters, there is room for $room\n"
                    if length($text) > $room;
                $marker . $text . (' ' x ($room - length $text));
            }ge;
        }
    }

    # Every member of the input archive must hold what its checksum says: a
    # damaged one would be copied into a program that fails on every start.
    sub _check_members {
        my ($zip, $input) = @_;
        Archive::Zip::setErrorHandler(sub { });
        for my $member ($zip->members) {
            next if $member->isDirectory;
            # Taken first: reading a stored member computes its checksum anew.
            my $recorded = $member->crc32;
            my ($data, $status) = $member->contents;
            next if $status == Archive::Zip::AZ_OK()
                and Archive::Zip::computeCRC32($data) == $recorded;
            Archive::Zip::setErrorHandler();
            die qq{qev.pl: member "} . $member->fileName . qq{" of '$input' is damaged }
                . "(its data does not match its checksum); nothing written\n";
        }
        Archive::Zip::setErrorHandler();
    }

    # Writes a new packed program: the loader part of the running program,
    # module records (written by the packer half), the input archive's zip
    # and the cache trailer. The file appears under its name only complete;
    # a failure leaves nothing. Parameters (a hash):
    #   input          the application archive, or undef for none
    #   out            the program to write
    #   bundle         undef, 'site' or 'all': which module records to write
    #   cache_name     the -T cache name, or undef
    #   program        an open handle of the running program, and its name
    #   progname       (for messages)
    #   loader_size    the length of its loader part (undef: the whole file)
    #   script         the running script's name, for a loader part that is
    #                  a script
    #   outs           prints one line of progress
    #   digest         (file, mtime) => the digest that names a cache
    #   init_inc       adds the interpreter's library directories to @INC
    #   record_content (module cache entry) => the content of that record
    sub _output_mode {
        my (%p) = @_;
        require Archive::Zip;
        require File::Basename;
        require File::Path;
        require File::Temp;
        my ($input, $out, $cache_name) = @p{qw(input out cache_name)};

        my ($zip, %setting);
        if (defined $input) {
            open(my $fh, '<', $input) or die "Cannot find '$input': $!";
            binmode $fh;
            $zip = Archive::Zip->new;
            Archive::Zip::setErrorHandler(sub { });
            my $status = $zip->readFromFileHandle($fh, $input);
            Archive::Zip::setErrorHandler();
            die "Read '$input' error: $!" unless $status == Archive::Zip::AZ_OK();
            # An archive without META.yml has no settings (and asking for the
            # member would make Archive::Zip report a missing one).
            %setting = _meta_settings(scalar $zip->contents('META.yml'))
                if $zip->memberNamed('META.yml');
            open my $check, '<', $input or die "$!: $input";
            binmode $check;
            my $head = '';
            read $check, $head, 4;
            die "$input is not a QEV file" unless $head eq "PK\003\004";
            _check_members($zip, $input);
        }
        die "qev.pl: the -T cache name may not hold a path separator or a NUL\n"
            if defined $cache_name and $cache_name =~ m{[/\\\0]};

        # The loader part, with its slots filled before anything is written.
        my $program = $p{program};
        my $loader = '';
        seek $program, 0, 0;
        my $size = defined $p{loader_size} ? $p{loader_size} : -s $program;
        read($program, $loader, $size) == $size or die "Cannot read $p{progname}: $!\n";
        if (!$ENV{QEV_VERBATIM} and $loader =~ /\A(?:#!|\@rem)/) {
            require QEV::Filter::PodStrip;
            QEV::Filter::PodStrip->new->apply(\$loader, $p{script});
        }
        _fill_slots(\$loader, %setting);

        my $dir = File::Basename::dirname($out);
        File::Path::mkpath($dir) unless -d $dir;
        my ($outfh, $tmp) = File::Temp::tempfile('.qev-out-XXXXXXXX', DIR => $dir, UNLINK => 0)
            or die "$!\n";
        my $ok = eval {
            binmode $outfh;
            print $outfh $loader or die "Cannot write $out: $!\n";
            _packer('write_records', $outfh, { %p, zip => $zip }) if $p{bundle};
            if ($zip) {
                $outfh->flush;
                my $status = $zip->writeToFileHandle($outfh, 1);
                die "Cannot write $out: $!\n" unless $status == Archive::Zip::AZ_OK();
            }
            my $name = defined $cache_name ? substr($cache_name, 0, 40) : '';
            if ($name eq '' and (stat $tmp)[9]) {
                $outfh->flush or die "Cannot write $out: $!\n";
                $name = $p{digest}->($tmp, (stat $tmp)[9]);
            }
            print $outfh $name, "\0" x (41 - length $name), 'CACHE' or die "Cannot write $out: $!\n";
            print $outfh pack('N', tell($outfh) - length $loader), "\nQEV.pm\n"
                or die "Cannot write $out: $!\n";
            close $outfh or die "Cannot write $out: $!\n";
            chmod 0755, $tmp or die "Cannot write $out: $!\n";
            rename $tmp, $out or die "Cannot create $out: $!\n";
            1;
        };
        unless ($ok) {
            my $err = $@;
            # Closed before it goes (an open file cannot be removed
            # everywhere), and now rather than at exit with a warning of
            # its own about the output that could not be written.
            close $outfh;
            unlink $tmp;
            die $err;
        }
        return;
    }

    # The output mode of the start-up (-O): writes the program and ends.
    sub _write_program {
        defined fileno(_FH) or open(_FH, '<', $progname) or die "Cannot open $progname: $!\n";
        binmode _FH;
        _output_mode(
            input          => shift(@ARGV),
            out            => $out,
            bundle         => $bundle,
            cache_name     => $cache_name,
            program        => \*_FH,
            progname       => $progname,
            loader_size    => $data_pos,
            script         => $0,
            outs           => \&outs,
            digest         => \&_digest_file,
            init_inc       => \&init_inc,
            record_content => \&_record_content,
        );
        exit 0;
    }

    # Makes the private directory when the launcher has given none: in
    # the user directory under the first usable temporary directory,
    # named by the program's cache name (for a clean run, by the process).
    sub _make_private_dir {
        my $base;
        for my $candidate ((map { $ENV{$_} } qw(QEV_TMPDIR TMPDIR TEMPDIR TEMP TMP)),
                           'C:\\TEMP', '/tmp', '.') {
            last if defined($base = _usable_base($candidate));
        }
        return unless defined $base;

        my $d = $Config{_delim};
        my $user = _user_name();
        my $userdir = "$base${d}qev-$user";
        mkdir $userdir, 0700;
        if (!_check_user_dir($userdir)) {
            # Anyone may have made it for us: go elsewhere, and say so.
            my $why = 'it must be a directory owned by you and closed to others';
            my $used;
            for my $which (0, 1) {
                my $other = _fallback_base($which);
                next unless defined $other;
                mkdir "$other${d}qev-$user", 0700;
                next unless _check_user_dir("$other${d}qev-$user");
                $used = "$other${d}qev-$user";
                last;
            }
            die "qev.pl: refusing unsafe user directory $userdir ($why)\n" unless defined $used;
            print STDERR "qev.pl: not using user directory $userdir ($why); using $used\n";
            $userdir = $used;
        }

        my $dir;
        my $mtime = (stat $progname)[9];
        if (!$ENV{QEV_CLEAN} and $mtime) {
            my $name = _trailer_cache_name($progname);
            $name = _digest_file($progname, $mtime) unless defined $name;
            $dir = "$userdir${d}cache-$name";
            mkdir $dir, 0700;
        }
        else {
            $ENV{QEV_CLEAN} = 1;
            $dir = _make_run_dir($userdir);
        }
        $ENV{QEV_TEMP} = $dir;
        $qev_temp = _first_line($ENV{QEV_TEMP});
    }

    # The directory of this run in USERDIR: "temp-" and the process id, on a
    # clash "temp-<pid>-<n>", made 0700 and held for the life of the process
    # by an exclusive flock on its file "qev-in-use" (another start's sweep
    # takes a "temp-" directory whose lock it can get for a dead run's, and
    # renames it away before removing it). A name that such a sweep took
    # between the making and the locking is given up for the next one. A
    # failure other than a clash keeps the name: creating it again later
    # reports it.
    our $run_lock;
    sub _make_run_dir {
        my ($userdir) = @_;
        for (my $n = 0; ; $n++) {
            my $dir = "$userdir$Config{_delim}temp-$$" . ($n ? "-$n" : '');
            unless (mkdir $dir, 0700) {
                next if -e $dir or -l $dir;
                return $dir;
            }
            return $dir if $^O eq 'MSWin32' or _lock_run_dir($dir);
        }
    }

    # Takes the lock of DIR, just made (see _make_run_dir): false when DIR
    # is no longer at its name once the lock is held. A directory that
    # cannot hold the lock (a file system without it) is used without it.
    sub _lock_run_dir {
        my ($dir) = @_;
        my @made = lstat $dir or return 0;
        my $file = "$dir$Config{_delim}qev-in-use";
        my $ours = sub {
            my ($one, $other) = @_;
            return @$one && @$other && $one->[0] == $other->[0] && $one->[1] == $other->[1];
        };
        # (2: LOCK_EX, the same on every system.)
        my $fh;
        sysopen($fh, $file, _o_new(), 0600) && flock($fh, 2)
            or return $ours->(\@made, [lstat $dir]);
        return 0 unless $ours->(\@made, [lstat $dir]) and $ours->([stat $fh], [lstat $file]);
        $run_lock = $fh;
        return 1;
    }

    # Removes the private directory of a clean run by the runtime's tree
    # removal, which never follows a symbolic link (loaded now; without it,
    # only an empty directory goes). What resists is removed from the
    # background, a few times, by "rm -rf" on its path: only when no other
    # account can change that path (_closed_chain: every directory on it,
    # itself included, a real directory that is ours or root's and closed to
    # others or sticky), so that the path still leads where it does now.
    # What that needs is loaded first: its libraries may lie in the private
    # directory.
    sub _remove_private_dir {
        require File::Temp;
        require File::Basename;
        outs(qq{Removing files in "$qev_temp"});
        eval { require QEV::Unpack; 1 } ? QEV::_remove_tree($qev_temp) : rmdir $qev_temp;
        return if $^O eq 'MSWin32' or !lstat $qev_temp or !_closed_chain($qev_temp);

        # Something resisted: remove it from the background, a few times.
        my $above = File::Basename::dirname(File::Basename::dirname($qev_temp));
        my ($fh, $script) = eval {
            File::Temp::tempfile('tmpXXXXX', SUFFIX => '.cmd', DIR => $above, UNLINK => 0);
        };
        return unless $fh;
        (my $quoted = $qev_temp) =~ s/'/'\\''/g;
        print $fh "#!/bin/sh\n",
            "dir='$quoted'\n",
            "n=0\n",
            "while [ \$n -lt 9 ]; do\n",
            "  rm -rf -- \"\$dir\"\n",
            "  [ -e \"\$dir\" ] || break\n",
            "  sleep 1\n",
            "  n=\$((n + 1))\n",
            "done\n",
            "rm -f -- \"\$0\"\n";
        close $fh;
        chmod 0700, $script;
        # The script's name reaches the shell as a parameter, never as text.
        system('/bin/sh', '-c', 'exec /bin/sh "$1" </dev/null >/dev/null 2>&1 &', 'sh', $script);
        outs("Spawned background process to perform cleanup: $script");
    }
