#!/usr/bin/perl
# A clean-mode run whose launcher is killed with SIGKILL: its front-end
# ends as well, and the next start removes the per-run directory that was
# left behind (never one of a process that still runs).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Time::HiRes qw(sleep time);
use QevlTest qw($USER product scratch start finish run seen write_file read_file entries);

my $qevl = product('qevl');

# Gone, or ended and waiting to be reaped by whoever took it over.
sub ended {
    my ($pid) = @_;
    return 1 unless kill 0, $pid;
    open(my $fh, '<', "/proc/$pid/stat") or return 1;
    my $stat = <$fh> // '';
    return $stat =~ /\)\s+Z\s/ ? 1 : 0;
}

sub wait_for {
    my ($limit, $test) = @_;
    my $until = time + $limit;
    until ($test->()) {
        return 0 if time > $until;
        sleep 0.05;
    }
    return 1;
}

subtest 'killed launcher: the front-end ends, the next start sweeps its directory' => sub {
    my $t = scratch();
    write_file("$t/wait.pl", "\$| = 1;\nprint \"PID=<\$\$>\\nTEMP=<\$ENV{QEV_TEMP}>\\n\";\nsleep 60;\n");
    write_file("$t/hi.pl", "print \"hi\\n\";\n");

    # A run of a live process of ours, which must stay.
    my $live = start(command => [$qevl, 'wait.pl'], tmp => $t, env => { QEV_GLOBAL_CLEAN => 1 });
    my $h = start(command => [$qevl, 'wait.pl'], tmp => $t, env => { QEV_GLOBAL_CLEAN => 1 });
    my ($frontend, $temp, $live_temp);
    for my $started ([$h, \$frontend, \$temp], [$live, undef, \$live_temp]) {
        my ($handle, $pid_ref, $temp_ref) = @$started;
        ok wait_for(60, sub { read_file("$handle->{capture}/out") =~ /^TEMP=<(.+)>$/m }), 'the script runs'
            or return;
        my $out = read_file("$handle->{capture}/out");
        $$pid_ref = seen($out, 'PID')->[0] if $pid_ref;
        $$temp_ref = seen($out, 'TEMP')->[0];
    }
    like $temp, qr{\A\Q$t/qev-$USER/temp-\E\d+\z}, 'a per-run directory';

    kill 'KILL', $h->{pid};
    finish($h);
    ok wait_for(30, sub { ended($frontend) }), 'the front-end ended with its launcher'
        or kill 'KILL', $frontend;
    ok -d $temp, 'its directory was left behind';

    my $r = run(command => [$qevl, 'hi.pl'], tmp => $t);
    is $r->{exit}, 0, 'the next start works' or diag $r->{err};
    ok !-e $temp, 'and removed the directory of the killed run';
    ok -d $live_temp, 'but not the one of a run that goes on';

    kill 'KILL', $live->{pid};
    finish($live);
};

done_testing;
