#!/usr/bin/perl
# Twenty cold starts of the packed vostrel at once, on one empty cache,
# each in a game directory of its own: all of them rebuild the map, and the
# cache they fill together is the one a single start fills.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Find qw(find);
use File::Temp qw(tempdir);
use VostrelTest qw($BUILD_DIR $SAMPLE_OUT game sample_files read_file run);
use QevRun qw(run_cmd start_cmd finish_cmd);

my $PROGRAM = "$BUILD_DIR/vostrel";
plan skip_all => "no packed program $PROGRAM (build the vostrel-program target)"
    unless -f $PROGRAM && -x _;
my $STARTS = 20;
my $OUT = $SAMPLE_OUT;

my %GAME = sample_files();
sub game_copy { return game(%GAME) }

# Everything under a directory, as "path type size" lines.
sub tree {
    my ($top) = @_;
    my @entries;
    find({ no_chdir => 1, wanted => sub {
        return if $_ eq $top;
        my $type = -l $_ ? 'link' : -d _ ? 'dir' : 'file';
        push @entries, join ' ', substr($_, length $top), $type, $type eq 'file' ? -s _ : '';
    } }, $top);
    return @entries;
}

my $env = sub { return { TMPDIR => $_[0], QEV_TMPDIR => undef, USER => 'loadtest' } };

# The script's own map, from a run of the script on a copy of its own.
my $want;
{
    my $dir = game_copy();
    my $r = run(dir => $dir, args => ['resource.map']);
    is_deeply [@$r{qw(exit out err)}], [0, $OUT, ''], 'the script rebuilds the map';
    $want = read_file("$dir/resource.map");
}

my $tmpdir = tempdir(CLEANUP => 1);
my @dirs = map { game_copy() } 1 .. $STARTS;
pipe(my $gate_r, my $gate_w) or die "pipe: $!";
my @runs = map {
    start_cmd(command => [$PROGRAM, 'resource.map'], dir => $_, env => $env->($tmpdir),
              gate => [$gate_r, $gate_w])
} @dirs;
close $gate_w;    # all of them go
my @results = map { finish_cmd($_) } @runs;

for my $i (0 .. $#results) {
    my $r = $results[$i];
    is_deeply [@$r{qw(exit signal out err)}], [0, 0, $OUT, ''], "start $i: status 0, its output"
        or diag "start $i: $r->{err}";
}
my @maps = map { read_file("$_/resource.map") } @dirs;
is scalar(grep { defined && $_ eq $want } @maps), $STARTS, 'every map is the script\'s map';

# The shared cache holds what one start alone makes: nothing twice, no
# temporary file or lock left behind.
my $alone = tempdir(CLEANUP => 1);
my $single = run_cmd(command => [$PROGRAM, 'resource.map'], dir => game_copy(),
                     env => $env->($alone));
is $single->{exit}, 0, 'a single cold start on a cache of its own';
my %single = map { ($_ => 1) } tree($alone);
my %shared = map { ($_ => 1) } tree($tmpdir);
# A start that met another's lock may need a module that a start alone does
# not (Errno, to tell why the lock's holder is gone): the copy of its record,
# a complete file named by its checksum, may be there besides.
my @extra = grep { !$single{$_} && !m{\A/[^/]+/cache-[0-9a-f]{40}/[0-9a-f]{8}\.p[ml] file \d+\z} }
            sort keys %shared;
my @missing = grep { !$shared{$_} } sort keys %single;
ok !@extra && !@missing, 'the cache is the one a single start makes'
    or diag join "\n", (map { "only in the shared cache: $_" } @extra),
                       (map { "only in the single start's: $_" } @missing);

my $warm = run_cmd(command => [$PROGRAM, 'again.map'], dir => $dirs[0],
                   env => $env->($tmpdir));
is_deeply [@$warm{qw(exit err)}], [0, ''], 'a later start on that cache';
is read_file("$dirs[0]/again.map"), $want, 'and its map';

done_testing;
