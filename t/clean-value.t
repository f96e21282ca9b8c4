#!/usr/bin/perl
# One meaning of a clean request in the launcher, the bootstrap and the
# runtime: QEV_CLEAN set, not empty and not beginning with "0". A value
# such as "00" asks for nothing anywhere: the run keeps the shared per-build
# directory (runtime files, extraction, copies) instead of removing it at
# its end. Through a packed program's launcher and through the front-end
# started directly.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw($LIB product scratch run make_zip install_frontend);

my $QEVL = product('qevl');
my $FE   = install_frontend();
my $t    = scratch();
# USER is the login name, so that the launcher, the front-end and the
# bootstrap cannot settle on different user directories.
my $LOGIN = getpwuid($>) // 'root';

my $app = make_zip("$t/app.qev",
    'script/main.pl' => "require Kept; print 'TEMP=<', \$ENV{QEV_TEMP}, \">\\n\";\n",
    'lib/Kept.pm'    => "package Kept; 1;\n",
);
my $packed = "$t/packed";
my $r = run(command => [$QEVL, '-q', '-B', "-O$packed", $app], tmp => $t);
is $r->{exit}, 0, 'packed without a clean setting' or diag $r->{err};

my %start = (
    'launcher start'         => [$packed],
    'direct front-end start' => [$FE, "-I$LIB", $app],
);
my @values = (
    { value => '1',   clean => 1 },
    { value => 'yes', clean => 1 },
    { value => '0',   clean => 0 },
    { value => '00',  clean => 0 },
    { value => '01',  clean => 0 },
    { value => '0.0', clean => 0 },
    { value => '',    clean => 0 },
);

for my $kind (sort keys %start) {
    for my $case (@values) {
        my $name = "$kind, QEV_GLOBAL_CLEAN '$case->{value}'";
        my $base = scratch();
        chmod 0700, $base;
        my $r = run(command => $start{$kind}, tmp => $base, env => { QEV_GLOBAL_CLEAN => $case->{value}, USER => $LOGIN });
        my ($temp) = $r->{out} =~ /^TEMP=<(.*)>$/m;
        $temp //= '';
        my ($form) = $temp =~ m{\A\Q$base/\Eqev-[^/]+/(temp|cache)-};
        is_deeply [$r->{exit}, $form, -d $temp ? 'kept' : 'removed'],
            [0, $case->{clean} ? ('temp', 'removed') : ('cache', 'kept')],
            $name . ($case->{clean} ? ': a directory of its own, removed' : ': the shared directory, kept')
            or diag $r->{err};
    }
}

done_testing;
