#!/usr/bin/perl
# The layout of the programs that the output mode writes, taken apart by the
# tests' own reader: the loader part, the FILE records, the zip with offsets
# counted from the start of the file, and the cache trailer. Module records
# are stored compressed where that makes them smaller; the same input gives
# the same bytes.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use Compress::Raw::Zlib ();
use Config;
use Digest::SHA qw(sha1_hex);
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $TOP $BUILD take_apart zip_entries record_kind crc_of slurp spew make_app
    product user_dir
);
use QevRun qw(run_cmd);

my $RAW = product_or_skip('qevl-raw');
my $QEVL = product_or_skip('qevl');

my $work = isolated_work();

my $app = make_app("$work/app.qev");
my $raw_bytes  = slurp($RAW);
my $qevl_parts = take_apart(slurp($QEVL));

# Members of a zip read by Archive::Zip from a file: name => content.
sub zip_contents {
    my ($path) = @_;
    my $zip = Archive::Zip->new;
    $zip->read($path) == AZ_OK or return undef;
    return { map { ($_->fileName => scalar $zip->contents($_)) } $zip->members };
}
my $app_members = zip_contents($app);

# Packs with $program and the arguments; returns the output's bytes, or
# undef after a failed test.
sub pack_with {
    my ($program, $out, @args) = @_;
    my $r = run_cmd(command => [$program, '-q', "-O$out", @args], dir => $work);
    is_deeply [$r->{exit}, $r->{err}], [0, ''], "packing: status 0, no message"
        or return undef;
    return slurp($out);
}

# Everything that holds for any packed program: the trailer, the records
# and, when there is one, the zip. $want: loader (the expected loader
# part), records (whether there are any), zip (the input archive's members
# or undef).
sub check_layout {
    my ($bytes, %want) = @_;
    my $p = eval { take_apart($bytes) };
    ok $p, 'the reader takes it apart' or return diag $@;
    my $L = $p->{length};

    is $p->{data_pos}, length $want{loader}, 'data position D = L - 12 - N: the loader part\'s length';
    ok $p->{loader} eq $want{loader}, 'loader part: the running program\'s, byte for byte';

    is $p->{cache_tag}, 'CACHE', '"CACHE" at L - 17';
    is substr($bytes, $L - 18, 6), "\0CACHE", 'byte L - 18 is a NUL';
    like $p->{cache_block}, qr/\A[^\0]{0,40}\0+\z/, 'cache name: at most 40 characters, then NULs';
    is $p->{cache_name}, sha1_hex(substr $bytes, 0, $L - 58),
        'default cache name: the SHA-1 of everything before the trailer';

    my @records = @{ $p->{records} };
    if ($want{records}) {
        ok scalar(@records), 'module records follow the loader part';
    }
    else {
        is scalar(@records), 0, 'no module records';
    }
    my @bad = grep {
        !defined $_->{crc}
            or $_->{name_length} != length($_->{path}) + 9
            or $_->{crc} ne crc_of($_->{content})
    } @records;
    is_deeply [map { $_->{name} } @bad], [],
        'every record: name length = path + 9, the CRC-32 of its content in front';
    my @packed = grep { $_->{compressed} } @records;
    ok @packed > @records / 2, 'most records stored compressed' if $want{records};
    my @wrong_packed = grep {
        $_->{stream_crc} != Compress::Raw::Zlib::crc32($_->{name} . substr $_->{stored}, 4)
            or $_->{size} != length $_->{content}
            or $_->{content_length} >= $_->{size}
    } @packed;
    is_deeply [map { $_->{name} } @wrong_packed], [],
        'every compressed record: the CRC-32 of its name and the rest, the size of its content, fewer bytes stored';
    my %seen;
    is_deeply [grep { $seen{$_}++ } map { $_->{path} } @records], [], 'no path twice';

    unless ($want{zip}) {
        is $p->{records_end}, $L - 58, 'the trailer follows directly';
        is $p->{next_tag}, substr($p->{cache_block}, 0, 4),
            'the records end at the first bytes of the cache name';
        return $p;
    }
    is $p->{zip_start}, $p->{records_end}, 'the zip starts right after the records, with "PK\3\4"';
    my $z = eval { zip_entries($bytes) };
    ok $z, 'an end record right before the trailer' or return diag $@;
    is $z->{cd_offset} + $z->{cd_size}, $z->{eocd},
        'its central-directory offset counts from the start of the file';
    is $z->{cd_end}, $z->{eocd}, 'the central directory ends at the end record';
    my @wrong = grep {
        substr($bytes, $_->{local_offset}, 4) ne "PK\003\004"
            or substr($bytes, $_->{local_offset} + 30, length $_->{name}) ne $_->{name}
    } @{ $z->{entries} };
    is_deeply [map { $_->{name} } @wrong], [],
        'every local-header offset, counted from the start of the file, finds its member';
    my ($first) = sort { $a <=> $b } map { $_->{local_offset} } @{ $z->{entries} };
    is $first, $p->{zip_start}, 'the first local header is at the zip start';
    return $p;
}

# Archive::Zip reads the packed file itself and finds the input's members.
sub check_zip_reads {
    my ($path) = @_;
    is_deeply zip_contents($path), $app_members,
        'Archive::Zip reads the packed file: the input archive\'s members, same contents';
}

subtest 'plain loader, module records and archive' => sub {
    my $out = "$work/raw-B";
    my $bytes = pack_with($RAW, $out, "-I$TOP/lib", '-B', $app) // return;
    check_layout($bytes, loader => $raw_bytes, records => 1, zip => 1);
    check_zip_reads($out);
    is((stat $out)[2] & 07777, 0755, 'mode 0755');
    my $r = run_cmd(command => [$out, 'x', 'y'], dir => $work);
    is $r->{exit}, 3, 'the packed program runs the archive: its status';
    like $r->{out}, qr/\Ahello from the archive \[x y\]\n/, 'its output';
};

subtest 'plain loader, archive only' => sub {
    my $out = "$work/raw-zip";
    my $bytes = pack_with($RAW, $out, $app) // return;
    my $p = check_layout($bytes, loader => $raw_bytes, records => 0, zip => 1) // return;
    is $p->{next_tag}, "PK\003\004", '"PK\3\4" right at the data position';
    check_zip_reads($out);
};

subtest 'plain loader, nothing to append' => sub {
    my $bytes = pack_with($RAW, "$work/raw-none") // return;
    my $p = check_layout($bytes, loader => $raw_bytes, records => 0, zip => 0) // return;
    is $p->{offset}, 46, 'data offset 46: cache name and "CACHE"';
    is $p->{length}, length($raw_bytes) + 58, 'the program and the 58 trailer bytes';
};

subtest 'packed loader, module records and archive' => sub {
    my $out = "$work/qevl-B";
    my $bytes = pack_with($QEVL, $out, '-B', $app) // return;
    check_layout($bytes, loader => $qevl_parts->{loader}, records => 1, zip => 1);
    check_zip_reads($out);
    my $again = pack_with($QEVL, "$out-again", '-B', $app) // return;
    ok $again eq $bytes, 'packed again: the same bytes';
    my $r = run_cmd(command => [$out, 'z'], dir => $work);
    is $r->{exit}, 3, 'the packed program runs the archive: its status';
    like $r->{out}, qr/\Ahello from the archive \[z\]\n/, 'its output';
};

subtest 'packed loader, nothing to append' => sub {
    my $bytes = pack_with($QEVL, "$work/qevl-none") // return;
    my $p = check_layout($bytes, loader => $qevl_parts->{loader}, records => 0, zip => 0) // return;
    is $p->{offset}, 46, 'data offset 46';
};

subtest 'plain loader, -b: modules from outside the interpreter\'s own library' => sub {
    my $bytes = pack_with($RAW, "$work/raw-b", "-I$TOP/lib", '-b', $app) // return;
    my $p = check_layout($bytes, loader => $raw_bytes, records => 1, zip => 1) // return;
    my %record = map { ($_->{path} => $_) } @{ $p->{records} };
    ok $record{'QEV.pm'} && $record{'Archive/Zip.pm'}, 'the runtime modules and the zip reader are there';
    # A module names its source in its first line; a shared library is
    # known by the first directory of @INC holding the same bytes (a newer
    # copy of a core module may lie in a vendor directory).
    my $copy_of = sub {
        my ($record) = @_;
        for my $dir (grep { !ref } @INC) {
            my $file = "$dir/$record->{path}";
            return $file if -f $file and slurp($file) eq $record->{content};
        }
        return undef;
    };
    my @core = grep {
        my ($source) = $_->{content} =~ /\A#line 1 "([^"]+)"/;
        $source //= $copy_of->($_);
        !defined $source or grep { index($source, "$_/") == 0 } @Config{qw(privlibexp archlibexp)};
    } @{ $p->{records} };
    is_deeply [map { $_->{path} } @core], [], "none from $Config{privlibexp} or $Config{archlibexp}";
};

subtest 'cache name from -T' => sub {
    my $forty = join '', map { chr(ord('a') + $_ % 26) } 0 .. 39;
    my @cases = (
        ['41 characters: cut to 40', "${forty}Z", $forty],
        ['exactly 40',               $forty,      $forty],
        ['a short one',              'short-name', 'short-name'],
    );
    for my $case (@cases) {
        my ($name, $given, $kept) = @$case;
        my $bytes = pack_with($RAW, "$work/named", "-T$given") // next;
        my $p = take_apart($bytes);
        is $p->{cache_block}, $kept . ("\0" x (41 - length $kept)), "$name: the name, then NULs to 41 bytes";
        is $p->{offset}, 46, "$name: data offset 46";
    }

    # The name of the trailer names the private directory of the program.
    my $out = "$work/named-app";
    pack_with($QEVL, $out, '-Tnamed-by-test', '-B', $app) // return;
    my $r = run_cmd(command => [$out], dir => $work);
    is $r->{exit}, 3, 'the program runs';
    my $dir = user_dir("$work/base") . '/cache-named-by-test';
    like $r->{out}, qr/^temp=\Q$dir\E$/m, 'in the private directory cache-<the -T name>';
    ok -d $dir, 'which stays';
};

subtest 'the directory of the output is created' => sub {
    my $out = "$work/new/deeper/out";
    my $bytes = pack_with($RAW, $out) // return;
    is length $bytes, length($raw_bytes) + 58, 'written there, whole';
};

subtest 'a record under "shlib/" goes into the private directory' => sub {
    my $mods = "$work/mods";
    mkdir $mods;
    mkdir "$mods/shlib";
    spew("$mods/shlib/Thing.pm", "print qq{THING LOADED\\n};\n1;\n");
    my $out = "$work/with-shlib";
    my $r = run_cmd(command => [$RAW, '-q', "-I$TOP/lib", "-Mlib q{$mods}; require q{shlib/Thing.pm}",
                                '-B', "-O$out", $app], dir => $work);
    is $r->{exit}, 0, 'packed';
    my $p = take_apart(slurp($out) // '');
    my ($record) = grep { $_->{path} eq 'shlib/Thing.pm' } @{ $p->{records} };
    ok $record, 'a record "shlib/Thing.pm"' or return;
    is record_kind($record->{path}), 'shlib', 'of the "shlib/" kind';
    $r = run_cmd(command => [$out], dir => $work);
    is $r->{exit}, 3, 'the packed program runs';
    unlike $r->{out}, qr/THING LOADED/, 'the record is not compiled';
    my ($dir) = $r->{out} =~ /^temp=(.*)$/m;
    ok defined $dir && slurp("$dir/Thing.pm") eq $record->{content},
        'it is written into the private directory under its base name';
};

subtest 'records made by hand: what the loader does with each kind' => sub {
    # The runtime modules as records, then one of each kind; no zip, so the
    # program runs the script named on its command line.
    my $record = sub {
        my ($name, $content) = @_;
        return 'FILE' . pack('N', length $name) . $name . pack('N', length $content) . $content;
    };
    my $bytes = $raw_bytes;
    for my $file (glob("$TOP/lib/QEV.pm $TOP/lib/QEV/*.pm $TOP/lib/QEV/Filter/*.pm")) {
        my $content = slurp($file);
        $bytes .= $record->(crc_of($content) . '/' . ($file =~ s{\A\Q$TOP\E/lib/}{}r), $content);
    }
    $bytes .= $record->('Hand.pm', "package Hand;\nour \$loaded = 'yes';\n1;\n");
    # Checksums are checked: the library record carries the true one.
    my $blob_crc = crc_of('BLOB');
    $bytes .= $record->("$blob_crc/data/blob.bin", 'BLOB');
    $bytes .= $record->('shlib/readme', "README\n");
    $bytes .= 'by-hand' . ("\0" x 34) . 'CACHE';
    $bytes .= pack('N', length($bytes) - length $raw_bytes) . "\nQEV.pm\n";
    my $out = "$work/by-hand";
    spew($out, $bytes);
    chmod 0755, $out;
    is_deeply [map { record_kind($_) } 'Hand.pm', 'data/blob.bin', 'shlib/readme'],
        [qw(source library shlib)], 'the reader\'s kinds';

    spew("$work/show.pl", 'require Hand; print "hand=$Hand::loaded inc=$INC{q{Hand.pm}}\ntemp=$ENV{QEV_TEMP}\n";');
    my $r = run_cmd(command => [$out, 'show.pl'], dir => $work);
    is $r->{exit}, 0, 'the program runs a script';
    like $r->{out}, qr{^hand=yes inc=/loader/[^/]*/Hand\.pm$}m,
        'a name without a checksum is the whole path; the module is compiled from memory';
    my ($dir) = $r->{out} =~ /^temp=(.*)$/m;
    is $dir, user_dir("$work/base") . '/cache-by-hand', 'the private directory of its cache name';
    is slurp("$dir/$blob_crc.bin"), 'BLOB', 'a library: written as its checksum and extension';
    ok -x "$dir/$blob_crc.bin", 'executable';
    is slurp("$dir/readme"), "README\n", 'a "shlib/" record: written under its base name';
};

done_testing;
