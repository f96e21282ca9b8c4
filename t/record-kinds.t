#!/usr/bin/perl
# Which module records are Perl source, served by the record hook when
# required, and which are libraries, placed in the private directory at
# the start: a path without a dot or ending in ".pm", ".pl", ".ix" or ".al",
# in any case, is Perl source; any other is placed. The front-end sorts them
# natively, a plain perl running the bootstrap in Perl: a copy of qevl with
# records of such paths added shows both sorting them the same way, and
# serving the same content from a record stored as it is and from one
# stored compressed.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP take_apart make_record slurp spew product_or_skip isolated_work);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my @cases = (
    [ 'zz/Plain'     => 'source' ],
    [ 'zz/Upper.PM'  => 'source' ],
    [ 'zz/Script.pl' => 'source' ],
    [ 'zz/Index.ix'  => 'source' ],
    [ 'zz/Auto.AL'   => 'source' ],
    [ 'zz/Lib.so'    => 'placed' ],
    [ 'zz/Near.pmx'  => 'placed' ],
    [ 'zz/Short.p'   => 'placed' ],
    [ 'zz/.pl'       => 'source' ],
    [ 'zz/pm'        => 'source' ],
    [ 'zz/Packed.pm' => 'source', 'compressed' ],
    [ 'zz/Packed'    => 'source', 'compressed' ],
    [ 'zz/Packed.so' => 'placed', 'compressed' ],
);

# The records go after qevl's own, before its trailer (qevl carries no zip),
# the data offset moved by as much.
my $bytes = slurp($QEVL);
my $parts = take_apart($bytes);
ok !defined $parts->{zip_start}, 'qevl carries records and no zip' or BAIL_OUT('unexpected qevl');
my $added = '';
for my $case (@cases) {
    my ($path, undef, $compressed) = @$case;
    $added .= make_record(path => $path, content => content_of($path), compressed => $compressed);
}
# Each record's content is Perl code whose value names its path.
sub content_of { return qq{"content of $_[0]" x 2;\n} }
my $trailer_at = length($bytes) - 58;
my $copy = substr($bytes, 0, $trailer_at) . $added . substr($bytes, $trailer_at);
substr($copy, -12, 4) = pack 'N', $parts->{offset} + length $added;
my $prog = "$work/prog";
spew($prog, $copy);
chmod 0755, $prog;

spew("$work/kinds.pl", <<'KINDS');
for my $path (@ARGV) {
    my $kind = $QEV::Heavy::ModuleCache{$path} ? 'source'
             : $QEV::Heavy::FullCache{$path}   ? 'placed' : 'none';
    # The value of what the record holds: its module compiled, or the
    # code in its placed file.
    my $got = $kind eq 'source' ? require $path
            : $kind eq 'placed' ? eval do { local (@ARGV, $/) = $QEV::Heavy::FullCache{$path}; <> } : '';
    print "$path=$kind $got\n";
}
KINDS
spew("$work/crcperl.pm", <<'PM');
package crcperl;
require Compress::Raw::Zlib;
sub Internals::QEV::crc32 { Compress::Raw::Zlib::crc32($_[0], $_[1] // 0) }
1;
PM

my @paths = map { $_->[0] } @cases;
my $expected = join '', map { "$_->[0]=$_->[1] " . eval(content_of($_->[0])) . "\n" } @cases;
mkdir "$work/$_", 0700 for qw(tmp temp);
my $native = run_cmd(command => [$prog, "$work/kinds.pl", @paths], env => { TMPDIR => "$work/tmp" });
is_deeply [$native->{exit}, $native->{err}, $native->{out}], [0, '', $expected], 'the front-end';
my $perl = run_cmd(
    command => [$^X, "-I$work", '-Mcrcperl', "-I$TOP/lib", "$TOP/loader/qev.pl", "$work/kinds.pl", @paths],
    env => { QEV_INITIALIZED => 1, QEV_TEMP => "$work/temp", QEV_PROGNAME => $prog });
is_deeply [$perl->{exit}, $perl->{err}, $perl->{out}], [0, '', $expected], 'a plain perl';

done_testing;
