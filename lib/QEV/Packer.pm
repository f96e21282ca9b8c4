package QEV::Packer;
# The packer half of the bootstrap: the dist commands and the output mode,
# which writes a new packed program. Compiled only when one of them runs;
# the bootstrap hands over everything they need as parameters.
use strict;
use warnings;
no warnings 'once';    # QEV::Heavy's tables and DynaLoader's list live in their own modules

our $VERSION = '1.00';

# Modules that a packed program carries as module records, besides whatever
# these load.
our @REQUIRE_MODULES = qw(
    lib DynaLoader integer strict warnings vars Carp Carp::Heavy Errno
    Exporter::Heavy Exporter Fcntl File::Temp File::Spec XSLoader Config
    IO::Handle IO::File Compress::Zlib Compress::Raw::Zlib Archive::Zip QEV QEV::Heavy
    QEV::Archive QEV::Packer QEV::SetupProgname QEV::SetupTemp QEV::Dist
    QEV::Filter::PodStrip QEV::Filter::PatchContent attributes
);
# Loaded when present: the start-up, the clean-up and the output mode use
# them, and a program without its own archive expects them.
our @OPTIONAL_MODULES = qw(
    Cwd Scalar::Util Tie::Hash::NamedCapture PerlIO PerlIO::scalar
    Digest::SHA File::Find File::Basename File::Path File::Copy
    File::Glob List::Util
);

# Option letter => the QEV::Dist function it runs.
our %DIST_COMMAND = (
    p => 'blib_to_qev',
    i => 'install_qev',
    u => 'uninstall_qev',
    s => 'sign_qev',
    v => 'verify_qev',
);

# Runs the dist command of option LETTER on each argument (or once without
# one), then ends the program.
sub dist_command {
    my ($letter, $init_inc) = @_;
    delete $ENV{QEV_TEMP};
    $init_inc->();
    require QEV::Dist;
    my $function = \&{"QEV::Dist::$DIST_COMMAND{$letter}"};
    if (@ARGV) { $function->($_) for @ARGV }
    else       { $function->() }
    exit 0;
}

# The "qev:" section of an archive's META.yml: key => value.
sub meta_settings {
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
# read by code (the bootstrap's own slot is a string literal), so a value is
# a plain word that fits the blanks after the marker.
sub fill_slots {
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

# The archive name of a loaded file, with the module cache entry that holds
# its content when it came from a module record.
sub archive_name {
    my ($file, $dirs) = @_;
    for my $dir (@$dirs) {
        return ($QEV::Heavy::FullCache{$file}) if exists $QEV::Heavy::FullCache{$file};
        my $prefix = "$dir/";
        if (lc(substr($file, 0, length $prefix)) eq lc $prefix) {
            my $rest = substr($file, length $prefix);
            return ($rest, undef, $file) if $rest ne '' and $rest !~ /c\z/i;
        }
        if ($file =~ m{\A/loader/[^/]*/(.*)\z}s and $1 !~ /c\z/i) {
            my $rest = $1;
            return ($rest, $QEV::Heavy::ModuleCache{$rest}) if $QEV::Heavy::ModuleCache{$rest};
            return ($rest, undef, "$dir/$rest") if -f "$dir/$rest";
        }
    }
    return;
}

# Loads every module a packed program carries, then writes a module record
# of each file loaded so far (Perl source and the shared libraries).
sub write_records {
    my ($outfh, $p) = @_;
    require QEV::Heavy;
    QEV::Heavy::_init_dynaloader();
    $p->{init_inc}->();
    for my $module (@REQUIRE_MODULES) {
        (my $file = "$module.pm") =~ s{::}{/}g;
        require $file;
    }
    for my $module (@OPTIONAL_MODULES) {
        (my $file = "$module.pm") =~ s{::}{/}g;
        eval { require $file };
    }

    my %skip;
    if ($p->{bundle} eq 'site') {
        $skip{$Config::Config{$_}} = 1 for grep { defined $Config::Config{$_} } qw(archlibexp privlibexp);
    }
    my @dirs = grep { !ref $_ and !$skip{$_} and !/BSDPAN/ } @INC;
    my %order;
    @order{reverse @dirs} = reverse 0 .. $#dirs;
    @dirs = sort { length($b) <=> length($a) or $order{$a} <=> $order{$b} } keys %order;

    my %files;
    for my $key (keys %main::) {
        $files{$1} = 1 if $key =~ /\A_<(.+)\z/s and -f $1;
    }
    $files{$_} = 1 for grep { defined and !ref } values %INC;
    # The shared libraries loaded so far.
    $files{$_} = 1 for grep { defined } @DynaLoader::dl_shared_objects;

    my $lib_ext = $Config::Config{lib_ext};
    my %written;
    for my $file (sort keys %files) {
        my ($name, $entry, $source) = archive_name($file, \@dirs);
        next unless defined $name and !$written{$name}++;
        next if defined $source and defined $lib_ext and length $lib_ext
            and $source =~ /\Q$lib_ext\E\z/;
        $source = $file unless defined $source or $entry;
        $p->{outs}->(qq{Packing "} . ($entry ? $entry->{name} : $source) . qq{"...});

        my $content;
        if ($entry) {
            $content = $p->{record_content}->($entry);
        }
        else {
            open my $in, '<', $source or die "Can't open $source: $!";
            binmode $in;
            local $/;
            $content = <$in>;
            $content = '' unless defined $content;
            close $in;
            QEV::Filter::PodStrip->new->apply(\$content, $source)
                if !$ENV{QEV_VERBATIM} and $name =~ /\.(?:pm|ix|al)\z/i;
            QEV::Filter::PatchContent->new->apply(\$content, $source, $name);
        }
        $p->{outs}->(qq{Written as "$name"});
        my $crc = sprintf '%08x', Archive::Zip::computeCRC32($content);
        print $outfh 'FILE', pack('N', length($name) + 9), "$crc/$name",
            pack('N', length $content), $content
            or die "Cannot write $p->{out}: $!\n";
    }
}

# Every member of the input archive must hold what its checksum says: a
# damaged one would be copied into a program that fails on every start.
sub check_members {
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
# module records, the input archive's zip and the cache trailer. The file
# appears under its name only complete; a failure leaves nothing.
#
# Parameters (a hash):
#   input          the application archive, or undef for none
#   out            the program to write
#   bundle         undef, 'site' or 'all': which module records to write
#   cache_name     the -T cache name, or undef
#   program        an open handle of the running program, and its name in
#   progname       messages
#   loader_size    the length of its loader part (undef: the whole file)
#   script         the name of the running script, for a loader part that
#                  is a script
#   outs           prints one line of progress
#   digest         (file, mtime) => the digest that names a cache
#   init_inc       adds the interpreter's own library directories to @INC
#   record_content (module cache entry) => the content of that record
sub output_mode {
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
        %setting = meta_settings(scalar $zip->contents('META.yml'))
            if $zip->memberNamed('META.yml');
        open my $check, '<', $input or die "$!: $input";
        binmode $check;
        my $head = '';
        read $check, $head, 4;
        die "$input is not a QEV file" unless $head eq "PK\003\004";
        check_members($zip, $input);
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
    fill_slots(\$loader, %setting);

    my $dir = File::Basename::dirname($out);
    File::Path::mkpath($dir) unless -d $dir;
    my ($outfh, $tmp) = File::Temp::tempfile('.qev-out-XXXXXXXX', DIR => $dir, UNLINK => 0)
        or die "$!\n";
    my $ok = eval {
        binmode $outfh;
        print $outfh $loader or die "Cannot write $out: $!\n";
        write_records($outfh, \%p) if $p{bundle};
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
        # Closed before it goes (an open file cannot be removed everywhere),
        # and now rather than at exit with a warning of its own about the
        # output that could not be written.
        close $outfh;
        unlink $tmp;
        die $err;
    }
    return;
}

1;
