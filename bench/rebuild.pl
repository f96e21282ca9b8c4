#!/usr/bin/perl
# How fast the map rebuild reads a large game, against the plain reading of
# the same files: the median time of the rebuild divided by the median time
# of `cat VOLUMES > /dev/null`, both with the files in the page cache.
#
#   perl bench/rebuild.pl [REBUILD COMMAND ...]
#
# The command defaults to the rebuilder under this perl; pass another (a
# packed executable, say) to measure that instead. The game is generated in
# a temporary directory and removed at the end. Besides the wall-clock
# figure it prints the ratio of processor time (user and system), which
# other load on the machine disturbs less.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use POSIX ();
use Time::HiRes qw(time);

use constant {
    VOLUMES     => 20,
    VOLUME_SIZE => 32 << 20,
    RUNS        => 7,
};

my $top = abs_path(dirname(__FILE__) . '/..');
my @rebuild = @ARGV ? @ARGV : ($^X, "$top/script/vostrel.pl");
$SIG{INT} = $SIG{TERM} = sub { exit 1 };    # so the game is removed

my $game = tempdir('vostrel-bench.XXXXXX', TMPDIR => 1, CLEANUP => 1);
my @volumes = map { sprintf 'resource.%03d', $_ } 1 .. VOLUMES;
my $entries = 0;
$entries += write_volume("$game/$_") for @volumes;
printf "game: %d volumes of %d MiB, %d entries\n", VOLUMES, VOLUME_SIZE >> 20, $entries;

chdir $game or die "$game: $!";
my (%wall, %cpu);
cat_volumes();    # warm the cache
rebuild();
for (1 .. RUNS) {
    for my $job ([cat => \&cat_volumes], [rebuild => \&rebuild]) {
        my ($wall, $cpu) = timed($job->[1]);
        push @{ $wall{ $job->[0] } }, $wall;
        push @{ $cpu{ $job->[0] } }, $cpu;
    }
}
for my $job (qw(cat rebuild)) {
    printf "%-8s wall median %.3f s (%s), processor median %.3f s\n", "$job:",
        median(@{ $wall{$job} }), join(' ', map { sprintf '%.3f', $_ } @{ $wall{$job} }),
        median(@{ $cpu{$job} });
}
printf "ratio rebuild/cat, processor time: %.2f\n",
    median(@{ $cpu{rebuild} }) / median(@{ $cpu{cat} });
printf "ratio rebuild/cat: %.2f\n", median(@{ $wall{rebuild} }) / median(@{ $wall{cat} });
chdir '/';

# Writes one volume of entries with sizes like those of real resources
# (mostly a few KiB, some near the 64 KiB limit); returns their number.
sub write_volume {
    my ($path) = @_;
    my $pattern = join '', map { chr(($_ * 131 + 7) & 0xFF) } 0 .. 65535;
    my ($data, $count) = ('', 0);
    while (length($data) < VOLUME_SIZE) {
        my $left = VOLUME_SIZE - length $data;
        my $size = $left <= 65539 ? $left : 8 + int(rand() ** 3 * 65531);
        $size = $left if $left - $size < 8;
        $data .= pack('v v v v', int(rand 0x10000), $size - 4, $size - 8, 0)
               . substr($pattern, 0, $size - 8);
        $count++;
    }
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $data or die "$path: $!";
    close $fh or die "$path: $!";
    return $count;
}

sub cat_volumes {
    system('sh', '-c', 'exec cat "$@" >/dev/null', 'sh', @volumes) == 0
        or die "cat failed\n";
}

sub rebuild {
    unlink 'resource.map';
    system('sh', '-c', 'exec "$@" resource.map >/dev/null', 'sh', @rebuild) == 0
        or die "rebuild failed\n";
}

# The wall-clock and the processor time that $code's child processes take.
sub timed {
    my ($code) = @_;
    my ($start, $cpu) = (time, children_cpu());
    $code->();
    return (time - $start, children_cpu() - $cpu);
}

sub children_cpu {
    my (undef, undef, $user, $system) = times;
    return $user + $system;
}

sub median {
    my @sorted = sort { $a <=> $b } @_;
    return $sorted[$#sorted / 2];
}
