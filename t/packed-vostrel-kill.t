#!/usr/bin/perl
# Cold starts of the packed vostrel killed with SIGKILL at moments spread
# over the length of a cold start: whatever a killed start left in the
# cache, the next start rebuilds the map. Most rounds kill the whole
# process group, as "kill -9" of the job does; some kill the launcher
# alone, leaving its front-end running on as an orphan.
#
# VOSTREL_KILL_ROUNDS sets the number of rounds (default 50).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Path qw(remove_tree);
use File::Temp qw(tempdir);
use List::Util qw(shuffle);
use Time::HiRes qw(sleep time);
use VostrelTest qw($BUILD_DIR $SAMPLE_OUT game sample_files read_file run group_alive);
use QevRun qw(start_cmd finish_cmd);

my $PROGRAM = "$BUILD_DIR/vostrel";
plan skip_all => "no packed program $PROGRAM (build the vostrel-program target)"
    unless -f $PROGRAM && -x _;
plan skip_all => 'needs /proc to follow the orphaned front-ends' unless -r "/proc/$$/stat";

my $ROUNDS = $ENV{VOSTREL_KILL_ROUNDS} || 50;
my %GAME = sample_files();
my $WANT = do {    # the script's map of the game
    my $dir = game(%GAME);
    my $r = run(dir => $dir, args => ['resource.map']);
    $r->{exit} == 0 or BAIL_OUT("the script does not rebuild the sample's map: $r->{err}");
    read_file("$dir/resource.map");
};

# A start in a fresh copy of the game, leading a process group of its own.
sub start {
    my ($tmpdir) = @_;
    my $dir = game(%GAME);
    my $run = start_cmd(command => [$PROGRAM, 'resource.map'], dir => $dir, group => 1,
        env => { TMPDIR => $tmpdir, QEV_TMPDIR => undef, USER => 'killtest' });
    $run->{dir} = $dir;
    return $run;
}

# Checks that a start rebuilt the map; true if it did.
sub rebuilt_ok {
    my ($run, $r, $name) = @_;
    my $ok = is_deeply [@$r{qw(exit signal out err)}], [0, 0, $SAMPLE_OUT, ''],
        "$name: status 0, its output";
    my $map = read_file("$run->{dir}/resource.map");
    return ok(defined $map && $map eq $WANT, "$name: the right map") && $ok;
}

# Waits until no process of the group is left (an orphaned front-end
# runs on after its launcher was killed); kills what is left after a while.
sub await_group {
    my ($pgid) = @_;
    for (1 .. 600) {
        return 1 unless group_alive($pgid);
        sleep 0.05;
    }
    kill 'KILL', -$pgid;
    return 0;
}

# The length of a cold start: the slowest of three, each on an empty cache.
my $cold = 0;
for my $i (1 .. 3) {
    my $tmpdir = tempdir(CLEANUP => 1);
    my $t0 = time;
    my $run = start($tmpdir);
    my $r = finish_cmd($run);
    my $took = time - $t0;
    $cold = $took if $took > $cold;
    rebuilt_ok($run, $r, "cold start $i") or BAIL_OUT('a cold start fails even unharmed');
    remove_tree($tmpdir);
}
note sprintf 'a cold start takes up to %.2f s; kills from 0 to %.2f s', $cold, 1.5 * $cold;

# Delays spread evenly over 0 to 1.5 cold starts, one at random in each
# slice, taken in random order; every fourth round kills the launcher only,
# the first slice's among them, so that both kinds hit a running start even
# when the measured cold start came out long on a busy machine.
my @rounds = shuffle map {
    { delay => 1.5 * $cold * ($_ + rand) / $ROUNDS, whom => $_ % 4 == 0 ? 'launcher' : 'group' }
} 0 .. $ROUNDS - 1;
my %ended;
for my $i (0 .. $#rounds) {
    my ($delay, $whom) = @{ $rounds[$i] }{qw(delay whom)};
    my $name = sprintf 'round %d (%s killed at %.3f s)', $i + 1, $whom, $delay;
    my $tmpdir = tempdir(CLEANUP => 1);
    my $victim = start($tmpdir);
    sleep $delay;
    kill 'KILL', $whom eq 'group' ? -$victim->{pid} : $victim->{pid};
    my $killed = finish_cmd($victim);
    $ended{ $killed->{signal} == 9 ? "$whom killed" : 'ended before the kill' }++;

    # The next start, at once: with the orphan still running on, if any.
    my $next = start($tmpdir);
    my $r = finish_cmd($next);
    rebuilt_ok($next, $r, "$name, the next start")
        or diag "the killed start: status $killed->{exit}, signal $killed->{signal}, "
              . "error output: $killed->{err}";
    ok await_group($victim->{pid}), "$name: the killed start's processes are gone";
    remove_tree($tmpdir, $victim->{dir}, $next->{dir});
}
note "$_: $ended{$_}" for sort keys %ended;
ok $ended{'group killed'} && $ended{'launcher killed'}, 'both kinds of kill hit a running start';

done_testing;
