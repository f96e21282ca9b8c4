package PackedReader;
# Takes a packed program apart on its own, from the end of the file, without
# any code of the loader or its modules: the loader part, the FILE records,
# the zip with the offsets it stores, and the cache trailer. Also the few
# helpers the tests of packed programs share: the built products, a small
# application archive, and the environment of such a test (programs are
# run by QevRun).
use strict;
use warnings;
use Exporter 'import';
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Compress::Raw::Zlib ();
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Temp qw(tempdir);

our @EXPORT_OK = qw(
    $TOP $BUILD $CLEAN_SLOT
    take_apart make_record zip_entries record_kind record_map blank_slots crc_of
    slurp spew make_zip make_app product product_or_skip isolated_work
    user_dir listing
);

our $TOP     = abs_path(dirname(__FILE__) . '/../..');
our $BUILD   = $ENV{QEV_BUILD_DIR} // "$TOP/build";

# A clean slot as built: the marker and the 15 blanks a setting may fill.
our $CLEAN_SLOT = '__ENV_QEV_CLEAN__' . (' ' x 15);

# The cache trailer at the very end: the cache block (the cache name,
# NUL-padded), the tag "CACHE", the data offset (4 bytes, big-endian: from
# the first record to the offset's own start) and the magic.
use constant {
    CACHE_BLOCK => 41,
    CACHE_TAG   => 5,
    DATA_OFFSET => 4,
    MAGIC       => "\nQEV.pm\n",
};
use constant TRAILER => CACHE_BLOCK + CACHE_TAG + DATA_OFFSET + length MAGIC;
# The zip's end-of-central-directory record without its comment.
use constant EOCD => 22;

# The parts of a packed program (its bytes), as a hash:
#   length, magic, offset (N), data_pos (D), loader (the first D bytes),
#   records: [{at, name_length, name, crc, path, content_length, content}],
#     content_length the bytes stored; a record stored compressed ("FILZ")
#     has compressed => 1, its content inflated, and stored (the bytes
#     after the content length: the checksum of the name and the rest,
#     the size, the zlib stream), stream_crc (the checksum stored) and size,
#   records_end, next_tag (the 4 bytes after the last record), zip_start
#   (undef without "PK\3\4" there), zip (the bytes from the zip start to the
#   trailer), cache_block (CACHE_BLOCK bytes), cache_name (up to the first NUL),
#   cache_tag (CACHE_TAG bytes).
# Dies on a file that is not laid out as a packed program.
sub take_apart {
    my ($bytes) = @_;
    my $L = length $bytes;
    die "too short for a cache trailer ($L bytes)\n" if $L < TRAILER;
    my $offset_at = $L - length(MAGIC) - DATA_OFFSET;
    my %p = (length => $L, magic => substr($bytes, $L - length MAGIC));
    die "no archive magic at the end\n" unless $p{magic} eq MAGIC;
    $p{offset}   = unpack 'N', substr($bytes, $offset_at, DATA_OFFSET);
    $p{data_pos} = $offset_at - $p{offset};
    die "data offset $p{offset} points before the start of the file\n" if $p{data_pos} < 0;
    $p{loader} = substr $bytes, 0, $p{data_pos};

    my $end = $L - TRAILER;
    my $at  = $p{data_pos};
    my @records;
    while ($at + 4 <= $end && substr($bytes, $at, 4) =~ /\AFIL[EZ]\z/) {
        my $compressed = substr($bytes, $at, 4) eq 'FILZ';
        die "record at $at: its header runs past the trailer\n" if $at + 8 > $end;
        my $n = unpack 'N', substr($bytes, $at + 4, 4);
        die "record at $at: its name runs past the trailer\n" if $at + 12 + $n > $end;
        my $name = substr $bytes, $at + 8, $n;
        my $c = unpack 'N', substr($bytes, $at + 8 + $n, 4);
        die "record at $at ($name): its content runs past the trailer\n" if $at + 12 + $n + $c > $end;
        my ($crc, $path) = $name =~ m{\A([0-9a-f]{8})/(.*)\z}s ? ($1, $2) : (undef, $name);
        my $content = substr($bytes, $at + 12 + $n, $c);
        my %stored;
        if ($compressed) {
            die "record at $at ($name): too short for a compressed record\n" if $c < 8;
            @stored{qw(compressed stored stream_crc size)} = (1, $content, unpack 'N N', $content);
            my ($z) = Compress::Raw::Zlib::Inflate->new(-Bufsize => $stored{size} + 1);
            my $stream = substr($content, 8);
            $content = '';
            $z->inflate($stream, $content) == Compress::Raw::Zlib::Z_STREAM_END()
                or die "record at $at ($name): its zlib stream does not end\n";
        }
        push @records, {
            at             => $at,
            name_length    => $n,
            name           => $name,
            crc            => $crc,
            path           => $path,
            content_length => $c,
            content        => $content,
            %stored,
        };
        $at += 12 + $n + $c;
    }
    $p{records}     = \@records;
    $p{records_end} = $at;
    $p{next_tag}    = substr $bytes, $at, 4;
    $p{zip_start}   = $p{next_tag} eq "PK\003\004" ? $at : undef;
    $p{zip}         = defined $p{zip_start} ? substr($bytes, $at, $end - $at) : undef;
    $p{cache_block} = substr $bytes, $end, CACHE_BLOCK;
    ($p{cache_name}) = $p{cache_block} =~ /\A([^\0]*)/;
    $p{cache_tag}   = substr $bytes, $end + CACHE_BLOCK, CACHE_TAG;
    return \%p;
}

# The bytes of a module record of PATH holding CONTENT: named by the
# checksum of CONTENT unless NAME is given whole; COMPRESSED stores it as a
# zlib stream ("FILZ": the checksum of the name and the rest, the size,
# the stream).
sub make_record {
    my (%r) = @_;
    my $content = $r{content};
    my $name = $r{name} // crc_of($content) . "/$r{path}";
    return 'FILE' . pack('N', length $name) . $name . pack('N', length $content) . $content
        unless $r{compressed};
    my ($z) = Compress::Raw::Zlib::Deflate->new(-AppendOutput => 1);
    my $stream = '';
    $z->deflate($content, $stream);
    $z->flush($stream);
    my $rest = pack('N', length $content) . $stream;
    return 'FILZ' . pack('N', length $name) . $name
        . pack('N N', 4 + length $rest, Compress::Raw::Zlib::crc32($name . $rest)) . $rest;
}

# The entries of the zip's central directory, read from the end record that
# stands right before the trailer: {name, local_offset}, plus the end
# record's own fields. The offsets are the ones stored, not adjusted.
sub zip_entries {
    my ($bytes) = @_;
    my $eocd = length($bytes) - TRAILER - EOCD;
    die "no end-of-central-directory record right before the trailer\n"
        unless $eocd >= 0 && substr($bytes, $eocd, 4) eq "PK\005\006";
    my (undef, undef, undef, undef, $count, $cd_size, $cd_offset, $comment)
        = unpack 'V v v v v V V v', substr($bytes, $eocd, EOCD);
    my @entries;
    my $at = $cd_offset;
    for (1 .. $count) {
        die "central directory entry at $at: no signature\n"
            unless substr($bytes, $at, 4) eq "PK\001\002";
        my ($name_len, $extra_len, $comment_len) = unpack 'v v v', substr($bytes, $at + 28, 6);
        my $local = unpack 'V', substr($bytes, $at + 42, 4);
        push @entries, { name => substr($bytes, $at + 46, $name_len), local_offset => $local };
        $at += 46 + $name_len + $extra_len + $comment_len;
    }
    return {
        eocd       => $eocd,
        cd_offset  => $cd_offset,
        cd_size    => $cd_size,
        cd_end     => $at,
        comment    => $comment,
        entries    => \@entries,
    };
}

# What a reader does with a record of this path: "library" (written to a
# file named by its checksum), "shlib" (written under its own base name) or
# "source" (kept in memory and compiled from there).
sub record_kind {
    my ($path) = @_;
    my ($last) = $path =~ m{([^/]*)\z};
    my ($ext) = $last =~ /(\.[^.]*)\z/;
    return 'library' if defined $ext && $ext !~ /\A\.(?:pm|pl|ix|al)\z/i;
    return 'shlib' if $path =~ m{\A/?shlib/};
    return 'source';
}

# path => content of a program's records.
sub record_map {
    my ($parts) = @_;
    return { map { ($_->{path} => $_->{content}) } @{ $parts->{records} } };
}

# The bytes with every clean slot back to its blanks.
sub blank_slots {
    my ($bytes) = @_;
    $bytes =~ s/__ENV_QEV_CLEAN__\K(.{15})/' ' x 15/gse;
    return $bytes;
}

sub crc_of { return sprintf '%08x', Archive::Zip::computeCRC32($_[0]) }

sub slurp {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    return scalar <$fh>;
}

sub spew {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

# A zip at $path from name => content pairs, deflated, in the given order.
sub make_zip {
    my ($path, @pairs) = @_;
    my $zip = Archive::Zip->new;
    while (my ($name, $content) = splice @pairs, 0, 2) {
        my $member = $zip->addString($content, $name);
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
    }
    $zip->writeToFileNamed($path) == AZ_OK or die "cannot write $path";
    return $path;
}

# A small application archive: a META.yml (with the given "qev:" section
# lines, if any), script/main.pl that uses a module of the archive's lib/
# and prints its arguments, the private directory and the clean flag, and
# ends with status 3.
sub make_app {
    my ($path, @qev_lines) = @_;
    my $meta = "---\nbuild_requires: {}\ndist_name: app\ndistribution_type: qev\n";
    $meta .= join '', "qev:\n", map { "  $_\n" } @qev_lines if @qev_lines;
    return make_zip($path,
        'META.yml'       => $meta,
        'script/main.pl' => <<'MAIN',
use strict;
use AppGreeting;
print AppGreeting::greet(), " [@ARGV]\n";
print "temp=$ENV{QEV_TEMP}\n";
print "dir=", (-d $ENV{QEV_TEMP} ? 'yes' : 'no'), "\n";
print "clean=", ($ENV{QEV_CLEAN} // ''), "\n";
exit 3;
MAIN
        'lib/AppGreeting.pm' => "package AppGreeting;\nsub greet { 'hello from the archive' }\n1;\n",
    );
}

# A built product by name, or undef when it is missing.
sub product {
    my ($name) = @_;
    my $path = "$BUILD/$name";
    return -f $path && -x _ ? $path : undef;
}

# A built product by name; the test file is skipped when it is missing.
sub product_or_skip {
    my ($name) = @_;
    my $path = product($name);
    Test::More::plan(skip_all => "no $name in $BUILD (build the qevl-loader target)") unless $path;
    return $path;
}

# The environment of a test file that runs packed programs: no inherited
# QEV_ variable, a user name, and a base temporary directory of its own
# ("<work>/base", mode 0700) in TMPDIR. Yields the work directory; with
# open => 1 it is readable by others (mode 0755) and its real path.
sub isolated_work {
    my (%opt) = @_;
    delete @ENV{ grep { /\AQEV_/ } keys %ENV };
    $ENV{USER} = getpwuid($>) // 'qevtest' unless $ENV{USER};
    my $work = tempdir(CLEANUP => 1);
    if ($opt{open}) {
        $work = abs_path($work);
        chmod 0755, $work;
    }
    mkdir "$work/base", 0700 or die $!;
    $ENV{TMPDIR} = "$work/base";
    return $work;
}

# The user directory of private directories under a base directory, named
# as the launcher names it: USER, else USERNAME, else the login name.
sub user_dir {
    my ($base) = @_;
    my ($name) = grep { defined && length } $ENV{USER}, $ENV{USERNAME}, scalar getpwuid($>), 'SYSTEM';
    $name =~ s/[^A-Za-z0-9]/_/g;
    return "$base/qev-$name";
}

# The names in a directory, sorted, joined by blanks ("" when empty).
sub listing {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return undef;
    return join ' ', sort grep { !/\A\.\.?\z/ } readdir $dh;
}

1;
