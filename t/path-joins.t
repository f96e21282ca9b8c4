#!/usr/bin/perl
# The runtime joins the paths of its private directory, and makes the
# program's path absolute, itself, so that a start does not load File::Spec (and Cwd, Exporter, constant): its joins
# give what File::Spec's give, also for the untidy names a TMPDIR can hold
# (doubled or trailing slashes, "." and ".." parts).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use File::Spec;
use QEV ();

my @cases = (
    ['/tmp/qev-u/cache-1/inc-2', 'lib'],
    ['/tmp/qev-u/cache-1/inc-2', '5.36.0', 'x86_64-linux'],
    ['/tmp/qev-u/cache-1/inc-2'],
    ['/tmp//qev-u/', 'lib'],
    ['/tmp/./qev-u/.', '.', 'lib/'],
    ['/..', 'tmp'],
    ['/../../tmp', 'x'],
    ['./tmp', 'x'],
    ['tmp', './x/'],
    ['.'],
    ['./'],
    ['/'],
    ['/', ''],
    [''],
    ['', ''],
    ['tmp', '.'],
    ['tmp', './'],
    ['tmp', '0'],
);

for my $case (@cases) {
    for my $join (qw(catdir catfile)) {
        is(QEV->can("_$join")->(@$case), File::Spec->$join(@$case), "$join(" . join(', ', map {"'$_'"} @$case) . ')');
    }
}

# A program's path made absolute: relative ones against the current
# directory.
for my $path ('/usr/bin/prog', '//usr/./bin/prog', 'prog', './prog', 'bin//prog', '../bin/prog') {
    is(QEV::_rel2abs($path), File::Spec->rel2abs($path), "rel2abs('$path')");
}

done_testing;
