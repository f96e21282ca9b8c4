package QEV::Packer;
# The packer half of the bootstrap: the dist commands, and the module
# records of the output mode (the modules a packed program carries, loaded
# and written). Compiled only when one of them runs, from a module record or
# from the runtime modules' directory; the bootstrap hands over what they
# need as parameters.
use strict;
use warnings;
no warnings 'once';    # QEV::Heavy's tables and DynaLoader's list live in their own modules
use Config ();

our $VERSION = '1.00';

# Modules that a packed program carries as module records, besides whatever
# these load.
our @REQUIRE_MODULES = qw(
    lib DynaLoader integer strict warnings vars Carp Carp::Heavy Errno
    Exporter::Heavy Exporter Fcntl File::Temp File::Spec XSLoader Config
    IO::Handle IO::File Compress::Zlib Compress::Raw::Zlib Archive::Zip QEV QEV::Heavy
    QEV::Unpack QEV::Archive QEV::Archive::Heavy QEV::DynaHook QEV::Packer QEV::SetupProgname QEV::SetupTemp QEV::Dist
    QEV::Filter::PodStrip QEV::Filter::PatchContent QEV::Filter::FoldPragmas attributes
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

# The content of the application archive's own copy of the file NAME (as
# in %INC), or undef.
sub application_copy {
    my ($zip, $name) = @_;
    return undef if !$zip;
    my $member = $zip->memberNamed("lib/$name") or return undef;
    return undef if $member->isDirectory;
    my ($content, $status) = $member->contents;
    $status == Archive::Zip::AZ_OK() or die "Cannot read lib/$name of the application archive\n";
    return $content;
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
        # Where the application carries a module of its own under the name
        # of a record, the record is that copy: the runtime and the program
        # then load one copy, the one perl on the packing host loads for
        # the program (a newer module beside perl's own, its library with it).
        my $own = application_copy($p->{zip}, $name);
        $p->{outs}->(qq{Packing "} . (defined $own ? "lib/$name" : $entry ? $entry->{name} : $source) . qq{"...});

        my $content;
        if (defined $own) {
            $content = $own;
        }
        elsif ($entry) {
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
            # The runtime's own modules: every start compiles some of them,
            # and none of them needs strict.pm and warnings.pm compiled.
            QEV::Filter::FoldPragmas->new->apply(\$content) if $name =~ m{\AQEV(?:\.pm\z|/)};
        }
        $p->{outs}->(qq{Written as "$name"});
        print $outfh record($name, $content) or die "Cannot write $p->{out}: $!\n";
    }
}

# The module record of the file NAME with CONTENT: stored compressed when
# that makes it smaller ("FILZ": the checksum of the record's name and of
# the rest, the content's size, its zlib stream), else as it is ("FILE").
# Either name carries the checksum of the content itself. The stream depends on the content alone
# (one level, one window, no time in it).
sub record {
    my ($name, $content) = @_;
    my $crc = sprintf '%08x', Archive::Zip::computeCRC32($content);
    my $stream = deflated($content);
    my $rest = pack('N', length $content) . $stream;
    return ('FILZ', pack('N', length($name) + 9), "$crc/$name",
            pack('N N', 8 + length $stream, Archive::Zip::computeCRC32("$crc/$name$rest")), $rest)
        if 8 + length $stream < length $content;
    return ('FILE', pack('N', length($name) + 9), "$crc/$name", pack('N', length $content), $content);
}

# CONTENT as one zlib stream, at the best compression.
sub deflated {
    my ($content) = @_;
    require Compress::Raw::Zlib;
    my ($z, $status) = Compress::Raw::Zlib::Deflate->new(
        -Level => Compress::Raw::Zlib::Z_BEST_COMPRESSION(), -WindowBits => 15, -MemLevel => 9,
        -Strategy => Compress::Raw::Zlib::Z_DEFAULT_STRATEGY(), -AppendOutput => 1);
    die "Cannot compress a module record: $status\n" unless $z;
    my $stream = '';
    $z->deflate($content, $stream) == Compress::Raw::Zlib::Z_OK()
        and $z->flush($stream) == Compress::Raw::Zlib::Z_OK()
        or die "Cannot compress a module record\n";
    return $stream;
}

1;
