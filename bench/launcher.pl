#!/usr/bin/perl
# What the launcher adds to a start: the test launcher against its child run
# directly, median wall-clock times.
#
#   perl bench/launcher.pl [BUILD DIRECTORY]
#
# warm:  the runtime files are in the cache and the child exits at once; the
#        launcher is a copy with a cache trailer appended, as a packed
#        executable has, so it reads 58 bytes of itself instead of hashing
# plain: the same without a trailer: the private directory is named after
#        the SHA-1 of the whole launcher, computed on every start
# cold:  an empty cache: the three runtime files are written first
# clean: a clean start: a per-process directory, written and removed
# bare:  for scale, the least any launcher costs here: a ten-line program
#        that starts the child and waits for it (built with cc when there
#        is one)
#
# Everything happens under a temporary directory that is removed at the end.
use strict;
use warnings;
use Cwd qw(abs_path);
use Digest::SHA qw(sha1_hex);
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Path qw(remove_tree);
use File::Temp qw(tempdir);
use POSIX ();
use Time::HiRes qw(time);

use constant {
    WARM_RUNS  => 200,
    PLAIN_RUNS => 50,
    COLD_RUNS  => 15,
};

my $top = abs_path(dirname(__FILE__) . '/..');
my $build = abs_path($ARGV[0] // "$top/build");
my ($launcher, $child) = map { "$build/$_" } qw(qev_test_launcher qev_test_child);
-x $_ or die "$_ is missing: build the project first\n" for $launcher, $child;
$SIG{INT} = $SIG{TERM} = sub { exit 1 };    # so the directory is removed

my $root = tempdir('qev-bench.XXXXXX', TMPDIR => 1, CLEANUP => 1);
mkdir "$root/tmp" or die "$root/tmp: $!";
my $packed = "$root/vostrel";
make_packed($launcher, $packed);
my $userdir = "$root/tmp/qev-bench";
%ENV = (TMPDIR => "$root/tmp", USER => 'bench', PATH => '/usr/bin:/bin');

printf "launcher %s: %.1f MiB, child %.1f KiB\n", $launcher, (-s $launcher) / 2**20, (-s $child) / 2**10;

my $bare = make_bare_spawner("$root/bare", $child);
my %runs = (child => $child, warm => $packed, $bare ? (bare => $bare) : ());
my %times;
run($_) for values %runs;    # fill the cache, and warm the page cache
for (1 .. WARM_RUNS) {
    push @{ $times{$_} }, timed($runs{$_}) for sort keys %runs;
}
my %label = (child => 'child alone', warm => 'warm start', bare => 'bare spawner');
report($label{$_}, $times{$_}) for grep { $times{$_} } qw(child warm bare);
compare(warm => child => '(goal: under 2 ms)');
if ($bare) {
    compare(bare => child => '');
    compare(warm => bare => '(the launcher beyond starting a child)');
}

run($launcher);
report('warm, no trailer', [map { timed($launcher) } 1 .. PLAIN_RUNS]);

my @cold;
for (1 .. COLD_RUNS) {
    remove_tree($userdir);
    push @cold, timed($packed);
}
report('cold start', \@cold);

{
    local $ENV{QEV_GLOBAL_CLEAN} = 1;
    report('clean start', [map { timed($packed) } 1 .. COLD_RUNS]);
}

# A copy of the launcher followed by a cache trailer: a 41-byte cache name,
# "CACHE", the data offset and the archive magic.
sub make_packed {
    my ($from, $to) = @_;
    copy($from, $to) or die "$to: $!";
    open my $fh, '>>:raw', $to or die "$to: $!";
    print {$fh} pack('a41', sha1_hex('bench')), 'CACHE', pack('N', 46), "\nQEV.pm\n" or die "$to: $!";
    close $fh or die "$to: $!";
    chmod 0755, $to or die "$to: $!";
}

sub compare {
    my ($what, $base, $note) = @_;
    my ($t, $b) = (median(@{ $times{$what} }), median(@{ $times{$base} }));
    printf "%s / %s: ratio %.2f, difference %.3f ms %s\n", $label{$what}, $label{$base}, $t / $b, ($t - $b) * 1000,
        $note;
}

# A program that only starts `child` and waits for it, or nothing without a
# C compiler.
sub make_bare_spawner {
    my ($to, $child) = @_;
    open my $fh, '>', "$to.c" or die "$to.c: $!";
    print {$fh} <<"END";
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
int main(int argc, char **argv)
{
    pid_t pid;
    int status;
    (void)argc;
    if (posix_spawn(&pid, "$child", 0, 0, argv, environ) != 0)
        return 255;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
}
END
    close $fh or die "$to.c: $!";
    return system('cc', '-O2', '-o', $to, "$to.c") == 0 ? $to : undef;
}

# Runs a program with its output thrown away; dies unless it exits with 0.
sub run {
    my ($program) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDOUT, '>', '/dev/null';
        exec { $program } $program or POSIX::_exit(127);
    }
    waitpid($pid, 0);
    die "$program: status $?\n" if $?;
}

sub timed {
    my ($program) = @_;
    my $t = time;
    run($program);
    return time - $t;
}

sub median {
    my @v = sort { $a <=> $b } @_;
    return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
}

sub report {
    my ($label, $times) = @_;
    printf "%-17s median %7.3f ms over %d runs (fastest %.3f ms)\n", "$label:", median(@$times) * 1000,
        scalar @$times, (sort { $a <=> $b } @$times)[0] * 1000;
}
