#!/usr/bin/perl
# The runtime's own zip reader (QEV::Archive): it sees in archives written
# by Archive::Zip what Archive::Zip sees, refuses what it cannot read in
# one line, finds damaged members by their status, hands every other
# method to Archive::Zip, and keeps Archive::Zip out of a packed program's
# warm start.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/lib";
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Test::More;
use QevlTest qw(product scratch run write_file read_file);
use QEV ();
use QEV::Archive ();

my $root = scratch();

# The bytes of a zip of MEMBERS: [name, content (undef: a directory),
# compression, mode].
sub zip_bytes {
    my ($members, %o) = @_;
    my $zip = Archive::Zip->new;
    for my $m (@$members) {
        my ($name, $content, $method, $mode) = @$m;
        my $member = defined $content ? $zip->addString($content, $name) : $zip->addDirectory($name);
        $member->desiredCompressionMethod($method // COMPRESSION_DEFLATED);
        $member->unixFileAttributes($mode) if defined $mode;
        $member->setLastModFileDateTimeFromUnix(1_500_000_000);
    }
    $zip->zipfileComment($o{comment}) if defined $o{comment};
    open(my $fh, '+>', \my $bytes) or die;
    print {$fh} $o{prefix} // '';
    # Not seekable: sizes and checksums go into data descriptors after the
    # data, the local headers keep zeros.
    $zip->writeToFileHandle($fh, $o{stream} ? 0 : 1) == AZ_OK or die 'cannot write zip';
    close $fh;
    return $bytes;
}

# The key of an Archive::Zip reader, as the runtime made it with Archive::Zip.
sub key_by_archive_zip {
    my ($zip) = @_;
    my $list = join "\n", map {
        join "\0", $_->fileName, $_->crc32, $_->uncompressedSize, $_->unixFileAttributes
    } $zip->members;
    return sprintf '%08x', Archive::Zip::computeCRC32($list);
}

my $text = join '', map { "line $_ of a module that compresses well\n" } 1 .. 3000;
my $binary = join '', map { chr(($_ * 7919) % 256) } 1 .. 5000;
my @plain = (['lib/', undef], ['lib/A.pm', "package A;\n1;\n"], ['lib/Big.pm', $text],
             ['data.bin', $binary, COMPRESSION_STORED, 0600], ['empty.txt', '', COMPRESSION_STORED],
             ['script/main.pl', "print qq{hi\\n};\n", COMPRESSION_DEFLATED, 0755]);

my @cases = (
    { name => 'stored, deflated, directories, modes', members => \@plain },
    { name => 'an empty archive', members => [] },
    { name => 'data descriptors (written as a stream)', members => \@plain, stream => 1 },
    { name => 'names with odd bytes', members => [
        ["sp ace/\xe9t\xe9.pm", "1;\n"], ["back\\slash", 'x'], ["new\nline", 'y'],
        ['dup', 'first'], ['dup', 'second']] },
    { name => 'a UTF-8 name (flag 11)', unicode => 1, members => [["caf\x{e9}/\x{263a}.txt", 'smile']] },
    { name => 'after other data, offsets from the file start', prefix => "#!loader\n" x 50,
      members => \@plain, comment => 'a comment' },
    { name => 'after other data, offsets from the zip start, data after it', members => \@plain,
      wrap => sub { ("#!loader\n" x 50) . $_[0] . ("\0" x 41) . "CACHE\0\0\0\0\nQEV.pm\n" } },
    # The end record is looked for in the last kilobyte first, then further.
    { name => 'a comment longer than a kilobyte', members => \@plain, comment => 'a comment ' x 300 },
    { name => 'more than a kilobyte of data after it', members => \@plain,
      wrap => sub { $_[0] . ("\0" x 3000) } },
    { name => 'made on MS-DOS (modes from the attributes)', members => \@plain,
      wrap => sub { my ($bytes) = @_;
          # the "made by" system of every entry; the directory's names hold no "PK"
          my $at = rindex($bytes, "PK\005\006");
          my $dir = unpack 'V', substr($bytes, $at + 16, 4);
          while (($dir = index($bytes, "PK\001\002", $dir)) >= 0) {
              substr($bytes, $dir + 5, 1) = "\0";
              substr($bytes, $dir + 38, 1) = "\1" if substr($bytes, $dir + 46, 8) eq 'lib/A.pm';    # read-only
              $dir += 4;
          }
          $bytes } },
);

for my $case (@cases) {
    subtest $case->{name} => sub {
        local $Archive::Zip::UNICODE = $case->{unicode} // 0;
        my $bytes = zip_bytes($case->{members}, %$case);
        $bytes = $case->{wrap}->($bytes) if $case->{wrap};
        my $path = write_file("$root/case.zip", $bytes);
        my ($reader, $error) = QEV::Archive->read_file($path);
        ok $reader, 'read' or return diag $error;
        is $error, undef, 'no reason';
        my $az = Archive::Zip->new($path) or die "Archive::Zip cannot read $path";

        is $reader->fileName, $path, 'the archive\'s name';
        is_deeply [$reader->memberNames], [$az->memberNames], 'the same names in the same order';
        is $reader->numberOfMembers, $az->numberOfMembers, 'as many members';
        my @theirs = $az->members;
        for my $i (0 .. $#theirs) {
            my ($mine, $their) = (($reader->members)[$i], $theirs[$i]);
            my $name = $their->fileName;
            (my $shown = $name) =~ s/([^ -~])/sprintf '\\x{%x}', ord $1/ge;
            is_deeply {
                map({ ($_ => $mine->$_) } qw(fileName uncompressedSize compressedSize crc32
                    unixFileAttributes lastModTime)),
                dir => !!$mine->isDirectory, contents => [$mine->contents] }, {
                map({ ($_ => $their->$_) } qw(fileName uncompressedSize compressedSize crc32
                    unixFileAttributes lastModTime)),
                dir => !!$their->isDirectory, contents => [scalar $their->contents, AZ_OK] },
                "member $i ($shown): as Archive::Zip sees it";
            is $reader->memberNamed($name)->contents, $az->memberNamed($name)->contents,
                "memberNamed: the first member named $shown";
        }
        if (eval { key_by_archive_zip($az); 1 }) {
            is QEV::_archive_key($reader), key_by_archive_zip($az), 'the same extraction key as before';
        } else {
            like QEV::_archive_key($reader), qr/\A[0-9a-f]{8}\z/, 'an extraction key all the same';
        }
        is_deeply [map { $_->fileName } $reader->membersMatching(qr/\.pm\z/)],
            [map { $_->fileName } $az->membersMatching(qr/\.pm\z/)], 'membersMatching';

        open(my $fh, '<', $path) or die;
        my ($by_handle) = QEV::Archive->read_handle($fh, 'by handle');
        is_deeply [$by_handle->fileName, $by_handle->memberNames], ['by handle', $az->memberNames],
            'read_handle: the same, under the name given';
    };
}

subtest 'extractToFileNamed' => sub {
    my $path = write_file("$root/x.zip", zip_bytes(\@plain));
    my ($reader) = QEV::Archive->read_file($path);
    for my $member ($reader->members) {
        my $to = "$root/out/" . $member->fileName;
        is $member->extractToFileNamed($to), AZ_OK, $member->fileName . ': written';
        if ($member->isDirectory) {
            ok -d $to, '... a directory';
            next;
        }
        is_deeply [read_file($to), (stat $to)[2] & 0777, (stat _)[9]],
            [scalar $member->contents, $member->unixFileAttributes & 0777, $member->lastModTime],
            '... its data, mode and time';
    }
    write_file("$root/plain", 'a file');
    isnt $reader->memberNamed('lib/A.pm')->extractToFileNamed("$root/plain/A.pm"), AZ_OK,
        'a path under a plain file: a failure status';
};

# Damage done to the bytes of an archive of @plain, found where stated.
sub patched {
    my ($bytes, $at, $new) = @_;
    substr($bytes, $at, length $new) = $new;
    return $bytes;
}
my $good = zip_bytes(\@plain);
my $end = rindex($good, "PK\005\006");
my ($dir_size, $dir_at) = unpack 'V V', substr($good, $end + 12, 8);
my $entry_of = sub { my ($name) = @_; my $at = index($good, "PK\001\002", $dir_at);
    $at = index($good, "PK\001\002", $at + 4) until substr($good, $at + 46, length $name) eq $name; $at };
my $local_of = sub { unpack 'V', substr($good, $entry_of->($_[0]) + 42, 4) };
my $data_of = sub { my $at = $local_of->($_[0]); $at + 30 + unpack('v', substr($good, $at + 26, 2))
    + unpack('v', substr($good, $at + 28, 2)) };

my @unreadable = (
    ['a plain text file', "just some text\n" x 10, qr/not a zip archive/],
    ['an empty file', '', qr/not a zip archive/],
    ['a truncated central directory', substr($good, 0, $end - 10) . substr($good, $end),
     qr/\Aits central directory is damaged\z/],
    ['a central directory that claims more members', patched($good, $end + 8, pack 'v2', 7, 7),
     qr/\Aits central directory is damaged\z/],
    ['a zip64 archive', patched($good, $end + 8, pack 'v2', 0xFFFF, 0xFFFF), qr/zip64/],
    ['a multi-disk archive', patched($good, $end + 4, pack 'v', 1), qr/several disks/],
    ['a multi-disk archive with data after it', patched($good, $end + 4, pack 'v', 1) . ("\0" x 3000),
     qr/several disks/],
);
subtest 'archives it refuses, in one line' => sub {
    for my $case (@unreadable) {
        my ($name, $bytes, $reason) = @$case;
        my $path = write_file("$root/bad.zip", $bytes);
        my ($reader, $error) = QEV::Archive->read_file($path);
        is $reader, undef, "$name: no reader";
        like $error, $reason, '... and the reason';
        unlike $error, qr/\n/, '... in one line';
    }
    is_deeply [(QEV::Archive->read_file("$root/missing.zip"))[1]], ['cannot open it: No such file or directory'],
        'a file that is not there';
};

my @damaged = (
    ['a stored member whose data do not match its CRC', 'data.bin',
     sub { patched($good, $data_of->('data.bin') + 100, 'X') }],
    ['a deflated member whose stream is broken', 'lib/Big.pm',
     sub { patched($good, $data_of->('lib/Big.pm') + 5, "\xff" x 8) }],
    ['a member whose local header is gone', 'lib/A.pm',
     sub { patched($good, $local_of->('lib/A.pm'), 'XXXX') }],
    ['an encrypted member', 'lib/A.pm',
     sub { patched($good, $entry_of->('lib/A.pm') + 8, pack 'v', 1) }],
    ['an unknown compression method', 'lib/A.pm',
     sub { patched(patched($good, $entry_of->('lib/A.pm') + 10, pack 'v', 12),
                   $local_of->('lib/A.pm') + 8, pack 'v', 12) }],
    ['a member whose data would run past the end of the file', 'script/main.pl',
     sub { patched($good, $entry_of->('script/main.pl') + 20, pack 'V', 0x7fffffff) }],
);
subtest 'damaged members: a status, never a crash' => sub {
    for my $case (@damaged) {
        my ($name, $member_name, $make) = @$case;
        my $path = write_file("$root/damaged.zip", $make->());
        my ($reader, $error) = QEV::Archive->read_file($path);
        ok $reader, "$name: the archive is read" or diag $error;
        my $member = $reader->memberNamed($member_name) or next;
        my ($bytes, $status) = $member->contents;
        isnt $status, AZ_OK, '... the member reports a failure';
        is $bytes, undef, '... and no data';
        is scalar $member->contents, undef, '... none in scalar context either';
        isnt $member->extractToFileNamed("$root/damaged.out"), AZ_OK, '... nor extracted';
        is eval { QEV::_member_bytes($member); 1 }, undef, '... the runtime dies';
        is $@, qq{QEV.pm: cannot read archive member "$member_name"\n}, '... naming it';
        my @others = grep { $_->fileName ne $member_name && !$_->isDirectory } $reader->members;
        is_deeply [map { ($_->contents)[1] } @others], [map { AZ_OK } @others], '... the others read';
    }
};

subtest 'what it lacks goes to Archive::Zip' => sub {
    my $path = write_file("$root/d.zip", zip_bytes(\@plain, comment => 'the comment'));
    my ($reader) = QEV::Archive->read_file($path);
    my $member = $reader->memberNamed('lib/Big.pm');
    ok $reader->isa('Archive::Zip') && $reader->isa('Archive::Zip::Archive'), 'the reader isa Archive::Zip';
    ok $member->isa('Archive::Zip::Member') && !$member->isa('Archive::Zip::DirectoryMember'),
        'a member isa Archive::Zip::Member';
    ok $reader->memberNamed('lib/')->isa('Archive::Zip::DirectoryMember'), 'a directory member says so';
    ok $reader->can('writeToFileNamed') && !$reader->can('noSuchMethod'), 'can: what Archive::Zip can';
    is $member->desiredCompressionMethod, COMPRESSION_DEFLATED, 'a member method of Archive::Zip';
    is $reader->zipfileComment, 'the comment', 'a reader method of Archive::Zip';
    $reader->addString('added', 'added.txt');
    is_deeply [($reader->memberNames)[-1], scalar $reader->contents('added.txt')], ['added.txt', 'added'],
        'after a change, the member list is Archive::Zip\'s';
    is $reader->writeToFileNamed("$root/written.zip"), AZ_OK, 'written by Archive::Zip';
    is_deeply [Archive::Zip->new("$root/written.zip")->memberNames], [map { $_->[0] } @plain, ['added.txt']],
        '... with every member';
    is eval { $reader->noSuchMethod; 1 }, undef, 'a method nobody has: dies';
    like $@, qr/\ACan't locate object method "noSuchMethod" via package "QEV::Archive" at /, '... as perl does';
};

# The reading methods load no compression, archive or temporary-file
# module, whatever they read.
subtest 'reading alone loads no Archive::Zip' => sub {
    my $path = write_file("$root/r.zip", zip_bytes(\@plain));
    my $r = run(command => [$^X, "-I$FindBin::Bin/../lib", '-MQEV::Archive', '-e', <<'EOF', $path, "$root/r-out"]);
my ($zip) = QEV::Archive->read_file($ARGV[0]) or die;
my @data = map { scalar $_->contents } $zip->members;
$zip->memberNamed('lib/Big.pm')->extractToFileNamed("$ARGV[1]/Big.pm") == 0 or die;
print join(' ', sort grep { m{\A(?:Archive/Zip|IO/Compress|Compress/Zlib|File/Temp)\b} } keys %INC), "|", scalar(@data), "\n";
EOF
    is_deeply [$r->{out}, $r->{err}], ["|6\n", ''], 'nothing of them in %INC';
};

# A warm start of a packed program reads its archive with the runtime's
# reader alone.
subtest 'a warm start of a packed program loads no Archive::Zip' => sub {
    my $qevl = product('qevl');
    my $t = scratch();
    my $zip = Archive::Zip->new;
    $zip->addString(<<'EOF', 'script/main.pl');
print join(' ', sort grep { m{\A(?:Archive/Zip|IO/Compress|Compress/Zlib|File/Temp)\b} } keys %INC), "|hello\n";
EOF
    $zip->writeToFileNamed("$t/hello.qev") == AZ_OK or die;
    my @runs = map { run(command => [$qevl, 'hello.qev'], tmp => $t) } 1, 2;
    is_deeply [map { [$_->{out}, $_->{err}, $_->{exit}] } @runs[0, 1]],
        [["|hello\n", '', 0], ["|hello\n", '', 0]], 'cold and warm: the program ran, nothing of them loaded';

    # The same archive with its script's data spoilt: its CRC no longer matches.
    my $bytes = read_file("$t/hello.qev");
    substr($bytes, index($bytes, 'print'), 5) = 'PRINT';
    write_file("$t/damaged.qev", $bytes);
    my $r = run(command => [$qevl, 'damaged.qev'], tmp => $t);
    is_deeply [$r->{out}, $r->{err}, $r->{exit}], ['', qq{QEV.pm: cannot read archive member "script/main.pl"\n}, 255],
        'a damaged member: one line naming it, status 255';
};

done_testing;
