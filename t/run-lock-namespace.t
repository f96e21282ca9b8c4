#!/usr/bin/perl
# Two starts of one user in two pid namespaces (containers that share the
# temporary directory): a clean-mode run's process id means nothing in the
# other namespace, where it may look gone. A start there sweeps the user
# directory all the same, and the run, which holds its directory locked,
# goes on undisturbed and ends with its own output and status.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Time::HiRes qw(sleep time);
use QevlTest qw($USER product scratch start finish run seen write_file read_file);

my $qevl = product('qevl');

my ($unshare) = grep { -x } map { "$_/unshare" } split /:/, ($ENV{PATH} // '') . ':/usr/bin:/bin';
plan skip_all => 'no unshare (util-linux) to start a program in another pid namespace' unless $unshare;
my $probe = run(command => [$unshare, '--pid', '--fork', '--mount-proc', 'true']);
plan skip_all => "a new pid namespace is not allowed here: $probe->{err}" if $probe->{exit} != 0;

sub wait_for {
    my ($limit, $test) = @_;
    my $until = time + $limit;
    until ($test->()) {
        return 0 if time > $until;
        sleep 0.05;
    }
    return 1;
}

# The smallest process id from 300 on that no process of this namespace
# has: the run in the other namespace gets it, so that here it looks gone.
sub free_pid {
    for my $pid (300 .. 30000) {
        return $pid unless -e "/proc/$pid" || kill 0, $pid;
    }
    return 300;
}

my $t = scratch();
write_file("$t/held.pl", <<'EOF');
$| = 1;
print "TEMP=<$ENV{QEV_TEMP}>\n";
my $until = time + 120;
sleep 1 until -e "$ENV{TMPDIR}/release" || time > $until;
print "done\n";
exit 7;
EOF
write_file("$t/hi.pl", "print \"hi\\n\";\n");

# Inside the namespace a shell (process 1 there) starts processes until the
# next one gets the chosen id, then runs the program as its child.
my $target = free_pid();
my $shell = 'while :; do /bin/true & p=$!; wait $p; [ "$p" -ge ' . ($target - 1) . ' ] && break; done; '
          . '"$@"; exit $?';
my $held = start(command => [$unshare, '--pid', '--fork', '--mount-proc', 'sh', '-c', $shell, 'sh',
                             $qevl, 'held.pl'],
                 tmp => $t, env => { QEV_GLOBAL_CLEAN => 1 }, timeout => 180);
ok wait_for(90, sub { read_file("$held->{capture}/out") =~ /^TEMP=<.+>$/m }), 'the run in the other namespace started'
    or diag read_file("$held->{capture}/err");
my ($temp) = @{ seen(read_file("$held->{capture}/out"), 'TEMP') };
$temp //= '';
like $temp, qr{\A\Q$t/qev-$USER/temp-\E\d+(?:-\d+)?\z}, 'it has a per-run directory';
my ($pid) = $temp =~ /temp-(\d+)/;
ok defined $pid && !kill(0, $pid), 'whose process id names no process here'
    or diag "process $pid exists in this namespace too";

# Old enough that only the lock tells that the run is alive.
my $old = time - 600;
utime $old, $old, $temp;

my $r = run(command => [$qevl, 'hi.pl'], tmp => $t, timeout => 120);
is $r->{exit}, 0, 'a start in this namespace works' or diag $r->{err};
is $r->{out}, "hi\n", 'and runs its program';
ok -d $temp, 'and leaves the directory of the run that goes on';

write_file("$t/release", '');
my $done = finish($held);
is $done->{exit}, 7, 'the held run ends with its own status' or diag $done->{err};
like $done->{out}, qr{\ATEMP=<\Q$temp\E>\ndone\n(?:Removing files in "\Q$temp\E"\n)?\z}, 'and its whole output';
is $done->{err}, '', 'and no complaint';
ok !-e $temp, 'and removes its directory at the end';

done_testing;
