#!/usr/bin/perl
# The module records of a packed program are walked and checked by the
# front-end in one native call; the bootstrap keeps a walk of its own for an
# interpreter without that call. Both must take the same file the same way:
# copies of one packed program with one fault each (in the records, in the
# data offset, in the zip archive's end record and central directory, which
# are checked with them) are started as they are (the native walk) and read
# by a plain perl running the bootstrap on them (the walk in Perl, its
# checksum taken from zlib). Both end the same way: the same damage named, or
# the program run. Records stored compressed have their stored bytes checked
# by the walk and their inflated bytes when they are used; the same program
# with every record stored as it is (as earlier builds wrote them) runs too.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP take_apart make_app make_record slurp spew product_or_skip isolated_work);
use Compress::Raw::Zlib ();
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my $app = make_app("$work/app.qev");
my $packed = "$work/packed";
# (With a library whose compressed record is longer than one piece read.)
my $r = run_cmd(command => [$QEVL, '-q', '-B', '-MUnicode::Normalize', "-O$packed", $app]);
is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});
my $bytes = slurp($packed);
my $parts = take_apart($bytes);
my $L = length $bytes;
my $end = $L - 58;               # where the trailer starts
my @records = @{ $parts->{records} };
my ($big) = sort { $b->{content_length} <=> $a->{content_length} } @records;
ok $big->{content_length} > 65536 && $big->{compressed}, 'a compressed record longer than one piece read'
    or diag $big->{path};
# A compressed library record: placed, so inflated, on a start that finds
# no copy of it.
my ($packed_lib) = grep { $_->{compressed} and $_->{path} =~ /\.so\z/ } @records;
ok $packed_lib, 'a compressed library record' or BAIL_OUT('no compressed library');

spew("$work/crcperl.pm", <<'PM');
package crcperl;
require Compress::Raw::Zlib;
sub Internals::QEV::crc32 { Compress::Raw::Zlib::crc32($_[0], $_[1] // 0) }
1;
PM

my $serial = 0;
# The outcome of a start: status, the damage named (or undef), the greeting.
sub outcome {
    my ($r) = @_;
    my ($what) = $r->{err} =~ /: this program file is damaged \(([^\n]*)\); build or download it again\n\z/;
    my ($greeting) = $r->{out} =~ /\A([^\n]*)/;
    return { exit => $r->{exit}, what => $what, greeting => $greeting };
}
sub both {
    my ($copy) = @_;
    $serial++;
    my $prog = "$work/prog-$serial";
    spew($prog, $copy);
    chmod 0755, $prog;
    mkdir "$work/$_-$serial", 0700 for qw(tmp temp);
    my $native = run_cmd(command => [$prog, 'x'], env => { TMPDIR => "$work/tmp-$serial" });
    my $perl = run_cmd(
        command => [$^X, "-I$work", '-Mcrcperl', "-I$TOP/lib", "$TOP/loader/qev.pl", 'x'],
        env => { TMPDIR => "$work/tmp-$serial", QEV_INITIALIZED => 1,
                 QEV_TEMP => "$work/temp-$serial", QEV_PROGNAME => $prog });
    return (outcome($native), outcome($perl), $native->{err});
}

sub content_at { my ($rec) = @_; return $rec->{at} + 12 + $rec->{name_length} }
sub flip { my ($b, $at, $mask) = @_; substr($$b, $at, 1) ^= chr($mask // 0x01) }
sub offset_to { my ($b, $pos) = @_; substr($$b, $L - 12, 4) = pack 'N', $L - 12 - $pos }
# A compressed record's stored checksum made to agree with its name and
# stored bytes again, after they were changed: only inflating them can tell.
sub agree {
    my ($b, $rec) = @_;
    my $at = content_at($rec);
    substr($$b, $at, 4) = pack 'N', Compress::Raw::Zlib::crc32(
        substr($$b, $rec->{at} + 8, $rec->{name_length}) . substr($$b, $at + 4, $rec->{content_length} - 4));
}

my ($first, $second, $last) = @records[0, 1, -1];

# The zip: where it starts, its end record (right before the trailer) and
# the first entry of its central directory.
my $zip_at = $parts->{zip_start};
my $eocd = $end - 22;
my ($count, $cd_size, $cd_offset) = unpack 'x10 v V V', substr($bytes, $eocd, 22);
ok defined $zip_at && substr($bytes, $cd_offset, 4) eq "PK\001\002" && $count > 1,
    'a zip of several members after the records';
sub set_u16 { my ($b, $at, $v) = @_; substr($$b, $at, 2) = pack 'v', $v }
sub set_u32 { my ($b, $at, $v) = @_; substr($$b, $at, 4) = pack 'V', $v }
my $cd_damaged = "its zip archive's central directory is damaged";
my @cases = (
    { name => 'the intact program',
      damage => sub { },
      exit => 3, greeting => 'hello from the archive [x]' },
    { name => "a byte of the first record's content",
      damage => sub { flip($_[0], content_at($first)) },
      what => qq{module record "$first->{path}" does not match its checksum} },
    { name => "a byte of the last record's content",
      damage => sub { flip($_[0], content_at($last) + $last->{content_length} - 1, 0x80) },
      what => qq{module record "$last->{path}" does not match its checksum} },
    { name => 'a byte of the longest record past its first piece',
      damage => sub { flip($_[0], content_at($big) + 65536 + 7) },
      what => qq{module record "$big->{path}" does not match its checksum} },
    { name => "a digit of the checksum in a record's name",
      # (The name follows the tag and its length: its first digit.)
      damage => sub { substr(${ $_[0] }, $second->{at} + 8, 1) = $second->{crc} =~ /\A0/ ? '1' : '0' },
      what => qq{module record "$second->{path}" does not match its checksum} },
    { name => "a record's name without its checksum's separator: a plain name, taken as it is",
      # (Among records stored as they are, as earlier builds wrote them.)
      damage => sub { ${ $_[0] } = stored_as_they_are(map { $_ == $last ? $_->{name} =~ s{/}{_}r : $_->{name} } @records) },
      exit => 3, greeting => 'hello from the archive [x]' },
    { name => "the size stored in a compressed record",
      damage => sub { flip($_[0], content_at($packed_lib) + 7) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "the checksum stored in a compressed record",
      damage => sub { flip($_[0], content_at($packed_lib) + 1) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a compressed record too short for its checks",
      damage => sub { substr(${ $_[0] }, content_at($packed_lib) - 4, 4) = pack 'N', 7 },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a compressed record's name without its checksum's separator",
      damage => sub { substr(${ $_[0] }, $packed_lib->{at} + 8 + 8, 1) = '_' },
      what => qq{module record "$packed_lib->{name}" does not match its checksum} =~ s{/}{_}r },
    { name => "a digit of the checksum in a compressed record's name",
      damage => sub { substr(${ $_[0] }, $packed_lib->{at} + 8, 1) = $packed_lib->{crc} =~ /\A0/ ? '1' : '0' },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a digit of the checksum in a compressed record's name, its stored checksum agreeing",
      damage => sub { substr(${ $_[0] }, $packed_lib->{at} + 8, 1) = $packed_lib->{crc} =~ /\A0/ ? '1' : '0';
                      agree($_[0], $packed_lib) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a byte of a compressed record's stream, its stored checksum agreeing",
      damage => sub { flip($_[0], content_at($packed_lib) + 8 + int($packed_lib->{content_length} / 2), 0x10);
                      agree($_[0], $packed_lib) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a compressed record promising a byte more than its stream holds, its checksum agreeing",
      damage => sub { substr(${ $_[0] }, content_at($packed_lib) + 4, 4) = pack 'N', $packed_lib->{size} + 1;
                      agree($_[0], $packed_lib) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => "a compressed record promising 4 GB, its checksum agreeing",
      damage => sub { substr(${ $_[0] }, content_at($packed_lib) + 4, 4) = pack 'N', 0xffffffff;
                      agree($_[0], $packed_lib) },
      what => qq{module record "$packed_lib->{path}" does not match its checksum} },
    { name => 'every record stored as it is, as earlier builds wrote them',
      damage => sub { ${ $_[0] } = stored_as_they_are(map { $_->{name} } @records) },
      exit => 3, greeting => 'hello from the archive [x]' },
    { name => "a record's tag",
      damage => sub { substr(${ $_[0] }, $second->{at}, 4) = 'FILX' },
      what => "byte $second->{at} holds neither a module record nor the zip archive" },
    { name => "a record's name length far too large",
      damage => sub { flip($_[0], $second->{at} + 4, 0x40) },
      what => "the module record at byte $second->{at} runs past the end of its data" },
    { name => "a record's content length far too large",
      damage => sub { substr(${ $_[0] }, content_at($second) - 4, 4) = pack 'N', 0xffffffff },
      what => "the module record at byte $second->{at} runs past the end of its data" },
    { name => 'a record tag too close to the trailer for its header',
      damage => sub { substr(${ $_[0] }, $end - 6, 4) = 'FILE'; offset_to($_[0], $end - 6) },
      what => 'the module record at byte ' . ($end - 6) . ' runs past the end of its data' },
    { name => 'a data offset too close to the trailer for a tag',
      damage => sub { offset_to($_[0], $end - 2) },
      what => 'byte ' . ($end - 2) . ' holds neither a module record nor the zip archive' },
    { name => 'a data offset at the trailer: no records, no zip',
      damage => sub { offset_to($_[0], $end) },
      what => 'its zip archive does not start where the module records end' },
    { name => "the zip end record's signature",
      damage => sub { flip($_[0], $eocd + 1) },
      what => 'its zip archive has no end record before the trailer' },
    { name => "the directory's size in the end record: it no longer ends at the end record",
      damage => sub { set_u32($_[0], $eocd + 12, $cd_size - 1) },
      what => 'its zip archive has no end record before the trailer' },
    { name => "the directory starting before the zip's first member is whole",
      damage => sub { set_u32($_[0], $eocd + 16, $zip_at + 3); set_u32($_[0], $eocd + 12, $eocd - $zip_at - 3) },
      what => "its zip archive's central directory lies outside the archive" },
    { name => 'the entry count in the end record',
      damage => sub { set_u16($_[0], $eocd + 10, $count + 1) },
      what => $cd_damaged },
    { name => "an entry's signature",
      damage => sub { flip($_[0], $cd_offset + 2) },
      what => $cd_damaged },
    { name => "an entry's member before the zip",
      damage => sub { set_u32($_[0], $cd_offset + 42, $zip_at - 1) },
      what => $cd_damaged },
    { name => "an entry's member at the directory",
      damage => sub { set_u32($_[0], $cd_offset + 42, $cd_offset) },
      what => $cd_damaged },
    { name => "an entry's name length",
      damage => sub { set_u16($_[0], $cd_offset + 28, unpack('v', substr(${ $_[0] }, $cd_offset + 28, 2)) + 1) },
      what => $cd_damaged },
);

# The program with RECORDS (bytes) in place of its own, the zip behind them
# with the offsets it stores moved by as much.
sub with_records {
    my ($new) = @_;
    my $delta = length($new) - ($zip_at - $parts->{data_pos});
    my $zip = substr($bytes, $zip_at, $end - $zip_at);
    my $pos = $cd_offset - $zip_at;
    while (substr($zip, $pos, 4) eq "PK\001\002") {
        substr($zip, $pos + 42, 4) = pack 'V', unpack('V', substr($zip, $pos + 42, 4)) + $delta;
        $pos += 46 + unpack('v', substr($zip, $pos + 28, 2)) + unpack('v', substr($zip, $pos + 30, 2))
                   + unpack('v', substr($zip, $pos + 32, 2));
    }
    substr($zip, $eocd - $zip_at + 16, 4) = pack 'V', $cd_offset + $delta;
    my $body = $parts->{loader} . $new . $zip . substr($bytes, $end, 46);
    return $body . pack('N', length($body) - $parts->{data_pos}) . "\nQEV.pm\n";
}

# The program with every record stored as it is, under the NAMES given.
sub stored_as_they_are {
    my @names = @_;
    return with_records(join '', map { make_record(name => $names[$_], content => $records[$_]{content}) } 0 .. $#records);
}

for my $case (@cases) {
    subtest $case->{name} => sub {
        my $copy = $bytes;
        $case->{damage}->(\$copy);
        my ($native, $perl, $err) = both($copy);
        if (defined $case->{what}) {
            is_deeply $native, { exit => 255, what => $case->{what}, greeting => '' },
                'the front-end names the damage' or diag $err;
        }
        else {
            is_deeply [@$native{qw(exit what greeting)}], [$case->{exit}, undef, $case->{greeting}],
                'the front-end runs the program' or diag $err;
        }
        is_deeply $perl, $native, 'the walk in Perl ends the same way';
    };
}

# A start that finds the copies of the records inflates nothing: a program
# whose compressed library holds a damaged stream behind an agreeing checksum
# runs where an intact copy of it left its copies, and is refused where none
# is (its private directory is named by its trailer, the same for both).
subtest 'copies of compressed records reused without inflating them' => sub {
    my $warm = "$work/warm";
    mkdir $warm, 0700;
    my $intact = "$work/intact";
    spew($intact, $bytes);
    chmod 0755, $intact;
    my $first_start = run_cmd(command => [$intact, 'x'], env => { TMPDIR => $warm });
    is $first_start->{exit}, 3, 'the intact program writes its copies' or diag $first_start->{err};
    my $copy = $bytes;
    flip(\$copy, content_at($packed_lib) + 8 + int($packed_lib->{content_length} / 2), 0x10);
    agree(\$copy, $packed_lib);
    my $damaged = "$work/damaged";
    spew($damaged, $copy);
    chmod 0755, $damaged;
    my $reuse = run_cmd(command => [$damaged, 'x'], env => { TMPDIR => $warm });
    is_deeply [$reuse->{exit}, $reuse->{err}], [3, ''], 'the damaged one runs from the copies';
    mkdir "$work/cold", 0700;
    my $cold = run_cmd(command => [$damaged, 'x'], env => { TMPDIR => "$work/cold" });
    is_deeply outcome($cold)->{what}, qq{module record "$packed_lib->{path}" does not match its checksum},
        'and is refused on a start without them';
};

done_testing;
