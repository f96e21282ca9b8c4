#!/usr/bin/perl
# The bootstrap takes the program's file as the launcher located it (one
# line naming a readable file by a path) and searches for it otherwise: a
# name without a directory along PATH, else in the current directory, a
# second line dropped. Whichever way it was found, the program runs from
# its own archive with $0 naming that file, and QEV_PROGNAME too (made
# absolute when it begins with "./"); a name that leads to no program file
# ends in the usage text. Run by a plain perl on the bootstrap script, given
# the environment a launcher would give; such a perl writes the copies of
# the records with the flags of its own Fcntl, also when the copy to write
# is the one of the record of Fcntl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP make_zip spew slurp take_apart product_or_skip isolated_work);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();
mkdir "$work/$_", 0700 for qw(bin temp);

my $app = make_zip("$work/app.qev", 'script/main.pl' => <<'MAIN');
require Fcntl;
print "ZERO=<$0>\nNAME=<$ENV{QEV_PROGNAME}>\n";
MAIN
my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$work/bin/prog", $app]);
is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});

spew("$work/crcperl.pm", <<'PM');
package crcperl;
require Compress::Raw::Zlib;
sub Internals::QEV::crc32 { Compress::Raw::Zlib::crc32($_[0], $_[1] // 0) }
1;
PM

my $prog = "$work/bin/prog";
my ($fcntl) = grep { $_->{path} eq 'Fcntl.pm' } @{ take_apart(slurp($prog))->{records} };
ok $fcntl, 'the program carries Fcntl.pm' or BAIL_OUT('no record of Fcntl.pm');
my @cases = (
    { name => 'the launcher\'s absolute path', given => $prog, zero => $prog },
    { name => 'a second line dropped', given => "$prog\nmore", zero => $prog },
    { name => 'a path relative to the directory', given => 'bin/prog', zero => 'bin/prog' },
    { name => 'a bare name found along PATH', given => 'prog', path => "$work/none:$work/bin", zero => $prog },
    { name => 'a bare name not along PATH, taken in the directory', given => 'prog', dir => "$work/bin",
      zero => 'prog', file => "$work/bin/./prog" },
    { name => 'a path beginning with "./"', given => './bin/prog', zero => './bin/prog',
      file => "$work/./bin/prog" },
    { name => 'a name that is no file: the usage', given => "$work/bin/none", usage => 1 },
    { name => 'the copy of the record of Fcntl the first to write', given => $prog, zero => $prog,
      before => sub { unlink "$work/temp/$fcntl->{crc}.pm" or die "$!\n" } },
);

for my $case (@cases) {
    $case->{before}->() if $case->{before};
    my $r = run_cmd(
        command => [$^X, "-I$work", '-Mcrcperl', "-I$TOP/lib", "$TOP/loader/qev.pl"],
        dir => $case->{dir} // $work,
        env => { QEV_INITIALIZED => 1, QEV_TEMP => "$work/temp", QEV_PROGNAME => $case->{given},
                 PATH => $case->{path} // '/nonexistent' });
    if ($case->{usage}) {
        is_deeply [$r->{exit} != 0, $r->{err} =~ /\AUsage: /, $r->{out}], [1, 1, ''], $case->{name}
            or diag $r->{err};
        next;
    }
    my $file = $case->{file} // $case->{zero};
    is_deeply [$r->{exit}, $r->{err}, $r->{out}], [0, '', "ZERO=<$case->{zero}>\nNAME=<$file>\n"],
        $case->{name}
        or diag $r->{err};
}

done_testing;
