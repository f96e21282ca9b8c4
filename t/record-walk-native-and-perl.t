#!/usr/bin/perl
# The module records of a packed program are walked and checked by the
# front-end in one native call; the bootstrap keeps a walk of its own for an
# interpreter without that call. Both must take the same file the same way:
# copies of one packed program with one fault each (in the records, in the
# data offset, in the zip archive's end record and central directory, which
# are checked with them) are started as they are (the native walk) and read
# by a plain perl running the bootstrap on them (the walk in Perl, its
# checksum taken from zlib). Both end the same way: the same damage named, or
# the program run.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP take_apart make_app slurp spew product_or_skip isolated_work);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my $app = make_app("$work/app.qev");
my $packed = "$work/packed";
my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$packed", $app]);
is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});
my $bytes = slurp($packed);
my $parts = take_apart($bytes);
my $L = length $bytes;
my $end = $L - 58;               # where the trailer starts
my @records = @{ $parts->{records} };
my ($big) = sort { $b->{content_length} <=> $a->{content_length} } @records;
ok $big->{content_length} > 65536, 'a record longer than one piece read' or diag $big->{path};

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
      damage => sub { substr(${ $_[0] }, $last->{at} + 12 + 8, 1) = '_' },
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

done_testing;
