#!/usr/bin/perl
# The front-end started directly (no launcher) for a clean run removes its
# private directory at its end, and only in the process that started: a
# child that the program forks ends through the same exit path, and leaves
# the directory to its parent. Run on the probe front-end, whose stand-in
# bootstrap has no clean-up of its own, so that only the front-end's own
# removal is at work.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw(scratch run seen entries install_frontend);

my $PROBE = install_frontend('qev_frontend_probe');

# How the child ends: after a fork, in a forking open, after running a
# command.
for my $how (qw(exit open system)) {
    subtest "a child that ends by $how" => sub {
        my $base = scratch();
        chmod 0700, $base;
        my $r = run(command => [$PROBE], tmp => $base,
                    env => { QEV_GLOBAL_CLEAN => 1, PROBE_FORK => $how });
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        my ($pid) = @{ seen($r->{out}, 'PID') };
        like seen($r->{out}, 'DIRS')->[0] // '', qr/(?:\A| )temp-\Q$pid\E(?: |\z)/,
            'a directory of the process was made';
        is_deeply seen($r->{out}, 'KEPT'), ['yes'], 'still there after the child ended';
        is join(' ', map { entries($_) } glob("$base/qev-*")), '', 'removed at the parent\'s end';
    };
}

done_testing;
