#!/usr/bin/perl
# Start-up of the packed programs against the host's perl: median wall-clock
# and processor (user + system) times of warm and cold starts, the sizes of
# the programs and their parts, and the peak resident memory of a start.
#
#   perl bench/start.pl [BUILD DIRECTORY]
#
# qevl:    a script that loads nothing, the same script packed by qevc,
#          and a small .qev archive (a script and one module of its own),
#          against the host's perl running the same script; cold starts
#          against warm ones
# records: qevl running an empty script against the host's perl loading
#          modules from disk: six common ones (Archive::Zip and the like),
#          and every Perl file qevl carries as a module record (a start
#          compiles only those it needs: this is what all of them cost)
# vostrel: the map rebuild of the sample game against the host's perl running
#          script/vostrel.pl (and, for scale, with the module set of
#          vostrel's records loaded from disk first)
#
# warm:    the program's private directory exists from an earlier start
# cold:    no private directory under $TMPDIR (removed before every run)
#
# The machine is shared: other work disturbs the wall clock far more than
# the processor time, so the processor-time ratios are the figures to go
# by; the goals are judged on them. The peak resident memory is the largest
# of the launcher and the processes it waited for (wait4). The goals of the
# start-up come last, in one block: each measured ratio beside its target.
# Figures are printed, never asserted. Everything happens under a temporary
# directory that is removed at the end.
use strict;
use warnings;
use feature 'state';
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Path qw(remove_tree make_path);
use File::Temp qw(tempdir);
use POSIX ();
use Time::HiRes qw(time);

use constant {
    RUNS    => 15,
    TRAILER => 58,
    # Modules a packed program carries, loaded from disk for comparison.
    COMMON_MODULES => [qw(Archive::Zip File::Temp Cwd Digest::SHA IO::File Compress::Zlib)],
};

# The goals of the start-up: key, what is compared, the largest ratio (the
# size: megabytes) that meets it. Ratios are of medians.
my @GOALS = (
    [hello   => 'warm packed hello-world / perl hello.pl',           3],
    [vostrel => 'warm vostrel on the sample / perl vostrel.pl',      2],
    [app     => 'qevl app.qev / perl, modules from disk',            3],
    [cold    => 'cold vostrel (empty cache) / warm vostrel',         4],
    [memory  => 'peak memory, warm vostrel / perl vostrel.pl',       1.2],
    [size    => 'size of vostrel, MB',                               6.5],
);
# key => [the figure judged, the wall-clock ratio or a note]
my %measured;

my $top = abs_path(dirname(__FILE__) . '/..');
my $build = abs_path($ARGV[0] // "$top/build") // die "no build directory\n";
my %product = map { $_ => "$build/$_" } qw(qevl qevl-raw vostrel);
my $perl = $^X;
# On a signal the directory is removed, once the run in progress has ended.
# Output is unbuffered, so that a closed pipe shows at once.
$| = 1;
my $running;
$SIG{$_} = sub { waitpid($running, 0) if $running; exit 1 } for qw(INT TERM HUP PIPE);

my $root = tempdir('qev-start-bench.XXXXXX', TMPDIR => 1, CLEANUP => 1);
make_path("$root/tmp", "$root/preload");
my $measure = make_measurer("$root/measure");
%ENV = (TMPDIR => "$root/tmp", USER => 'bench', PATH => '/usr/bin:/bin');

printf "build %s, %d runs per figure, host perl %s\n", $build, RUNS, $perl;
print "figures: median wall clock / median processor time (user + system)",
    ($measure ? ' / median peak resident memory' : ''), "\n";
print "the machine is shared: trust the processor-time ratios more than the wall-clock ones\n";
print "no C compiler: times taken with times(), memory not measured\n" unless $measure;

bench_qevl();
bench_records();
bench_vostrel();
print_goals();

# --- qevl runs scripts and archives ------------------------------------------

sub bench_qevl {
    print "\n== qevl: a script that loads nothing, a small .qev archive\n";
    return unless present('qevl');
    my $hello = write_file("$root/hello.pl", qq{print "hello\\n";\n});
    my $packed = pack_script($hello, "$root/hello");
    my ($qev, $app) = make_archive("$root/app");
    my @raw = -x $product{'qevl-raw'} ? ([raw => 'qevl-raw -I lib hello.pl (no records, for scale)',
        [$product{'qevl-raw'}, "-I$top/lib", $hello]]) : ();
    my %r = compare(
        [perl     => 'perl hello.pl',       [$perl, $hello]],
        [warm     => 'qevl hello.pl, warm', [$product{qevl}, $hello]],
        ($packed ? [packed => 'hello.pl packed by qevc, warm', [$packed]] : ()),
        [perl_app => 'perl -I lib main.pl', [$perl, "-I$app/lib", "$app/script/main.pl"]],
        [warm_app => 'qevl app.qev, warm',  [$product{qevl}, $qev]],
        @raw,
    );
    ratio('qevl hello.pl warm / perl', $r{warm}, $r{perl});
    goal(hello => ratio('packed hello warm / perl', $r{packed}, $r{perl})) if $packed;
    goal(app => ratio('qevl app.qev warm / perl', $r{warm_app}, $r{perl_app}));
    ratio('qevl-raw hello.pl / perl', $r{raw}, $r{perl}) if $r{raw};

    my %c = cold_and_warm('qevl hello.pl', [$product{qevl}, $hello]);
    ratio('qevl hello.pl cold / warm', $c{cold}, $c{warm});
    ratio('qevl hello.pl cold / perl', $c{cold}, $r{perl});
    if ($packed) {
        %c = cold_and_warm('packed hello', [$packed]);
        ratio('packed hello cold / warm', $c{cold}, $c{warm});
    }
    %c = cold_and_warm('qevl app.qev', [$product{qevl}, $qev]);
    ratio('qevl app.qev cold / warm', $c{cold}, $c{warm});
    ratio('qevl app.qev cold / perl', $c{cold}, $r{perl_app});
}

# --- module records ------------------------------------------------------------

sub bench_records {
    print "\n== qevl: size, module records\n";
    return unless present('qevl');
    my $layout = sizes('qevl');
    my $preload = write_preload('QevlRecords', $layout);
    my $empty = write_file("$root/empty.pl", '');
    printf "  common modules: %s\n", join ' ', @{ +COMMON_MODULES };
    my %r = compare(
        [warm    => 'qevl empty.pl, warm',                   [$product{qevl}, $empty]],
        [common  => 'perl -M(the common modules) -e1',       [$perl, (map { "-M$_" } @{ +COMMON_MODULES }), '-e1']],
        [records => 'perl, the records\' modules from disk', [$perl, "-I$root/preload", "-I$top/lib", "-M$preload", '-e1']],
        [bare    => 'perl -e1 (for scale)',                  [$perl, '-e1']],
    );
    ratio('qevl warm / perl with the common modules', $r{warm}, $r{common});
    ratio('qevl warm / perl with the records\' modules', $r{warm}, $r{records});
    ratio('qevl warm / perl -e1', $r{warm}, $r{bare});
    my %c = cold_and_warm('qevl empty.pl', [$product{qevl}, $empty]);
    ratio('qevl cold / warm', $c{cold}, $c{warm});
}

# --- vostrel ------------------------------------------------------------------

sub bench_vostrel {
    print "\n== vostrel: the map rebuild of the sample game\n";
    return unless present('vostrel');
    my $layout = sizes('vostrel');
    my $game = "$root/game";
    system($perl, "$top/tools/make-sample.pl", $game) == 0 or die "make-sample.pl failed\n";
    my $preload = write_preload('VostrelRecords', $layout);
    my $script = "$top/script/vostrel.pl";
    my %opt = (dir => $game, before => sub { unlink "$game/resource.map" });
    my %r = compare(
        [warm    => 'vostrel, warm',                                   [$product{vostrel}, 'resource.map']],
        [plain   => 'perl vostrel.pl (only what it loads itself)',     [$perl, $script, 'resource.map']],
        [records => 'perl vostrel.pl, the records\' modules from disk',
            [$perl, "-I$root/preload", "-I$top/lib", "-M$preload", $script, 'resource.map']],
        \%opt,
    );
    goal(vostrel => ratio('vostrel warm / perl vostrel.pl', $r{warm}, $r{plain}));
    ratio('vostrel warm / perl with the records\' modules', $r{warm}, $r{records});

    my %c = cold_and_warm('vostrel', [$product{vostrel}, 'resource.map'], \%opt);
    goal(cold => ratio('vostrel cold / warm', $c{cold}, $c{warm}));

    my $size = -s $product{vostrel};
    goal(size => $size / 1e6, sprintf('%d bytes, %.2f MiB', $size, $size / 2**20));
    if ($measure) {
        my ($warm, $cold, $records, $plain) = map { median_of($_, 'rss') / 1024 } $c{warm}, $c{cold},
            $r{records}, $r{plain};
        printf "  peak resident memory: warm %.1f MiB, cold %.1f MiB; perl vostrel.pl %.1f MiB,"
            . " perl with the records' modules %.1f MiB\n", $warm, $cold, $plain, $records;
        goal(memory => $warm / $plain, sprintf('%.1f MiB against %.1f MiB', $warm, $plain));
    }
}

# Packs a script with tools/qevc and the built qevl; returns the program,
# or nothing (with a line saying why) when it cannot be packed.
sub pack_script {
    my ($script, $out) = @_;
    my $pid = fork // die "fork: $!\n";
    if (!$pid) {
        open STDOUT, '>', '/dev/null' or POSIX::_exit(126);
        exec { $perl } $perl, "$top/tools/qevc", '--qevl', $product{qevl}, '-o', $out, $script
            or POSIX::_exit(127);
    }
    waitpid($pid, 0);
    return $out if $? == 0 && -x $out;
    print "  not measured: qevc could not pack $script (status $?)\n";
    return;
}

# --- sizes --------------------------------------------------------------------

# Prints the size of a packed program and of its parts; returns its layout:
# the records (name, content length) in file order.
sub sizes {
    my ($name) = @_;
    my $file = $product{$name};
    my $layout = read_layout($file);
    my $total = $layout->{size};
    printf "%s: %s\n", $name, size_text($total);
    my @parts = loader_parts($layout->{data_pos});
    printf "  %-34s %s\n", "$_->[0]:", size_text($_->[1]) for @parts;
    my @records = @{ $layout->{records} };
    my @perl = grep { $_->[0] =~ /\.(?:pm|pl|ix|al)\z/ } @records;
    my $sum = sub { my $s = 0; $s += $_->[1] for @_; $s };
    printf "  %-34s %s, %d records\n", 'module records:', size_text($layout->{records_size}), scalar @records;
    printf "  %-34s %s\n", sprintf('  Perl files (%d):', scalar @perl), size_text($sum->(@perl));
    printf "  %-34s %s\n", sprintf('  libraries (%d):', @records - @perl), size_text($sum->(@records) - $sum->(@perl));
    printf "  %-34s %s\n", 'application archive (zip):', size_text($layout->{zip_size}) if $layout->{zip_size};
    printf "  %-34s %s\n", 'cache trailer:', size_text(TRAILER);
    my $names = join ', ', sort map { (my $m = $_->[0]) =~ s{/}{::}g; $m =~ s/\.pm\z//; $m } @perl;
    state %seen;
    if ($seen{$names}) {
        printf "  Perl files carried as records: the same %d as %s's\n", scalar @perl, $seen{$names};
    }
    else {
        print wrap("  Perl files carried as records: ", $names), "\n";
        $seen{$names} = $name;
    }
    return $layout;
}

# The parts of the loader part: the front-end, the interpreter library and
# its extra library (the files the build embedded), and the launcher's own
# code with the alignment between them.
sub loader_parts {
    my ($length) = @_;
    my @embedded;
    push @embedded, ['interpreter front-end', -s "$build/qev_frontend"] if -f "$build/qev_frontend";
    if (open my $fh, '<', "$build/runtime-libs.txt") {
        while (<$fh>) {
            chomp;
            my ($name, $path) = split /\t/;
            push @embedded, [$name, -s $path] if defined $path and -f $path;
        }
    }
    my $rest = $length;
    $rest -= $_->[1] for @embedded;
    return (['loader part', $length]) if $rest < 0 or @embedded < 3;
    return (['loader part', $length], ['  launcher code (and alignment)', $rest], map { ["  $_->[0]", $_->[1]] } @embedded);
}

# Takes a packed program apart: data position, FILE records, zip, trailer.
sub read_layout {
    my ($file) = @_;
    open my $fh, '<:raw', $file or die "$file: $!\n";
    my $size = -s $fh;
    my $trailer = read_at($fh, $size - TRAILER, TRAILER);
    my ($tag, $offset, $magic) = unpack 'x41 a5 N a8', $trailer;
    die "$file: no cache trailer\n" unless $tag eq 'CACHE' and $magic eq "\nQEV.pm\n";
    my $data_pos = $size - 12 - $offset;
    my ($pos, @records) = ($data_pos);
    # (A record's length is what it stores: compressed, for "FILZ".)
    while ($pos < $size - TRAILER and read_at($fh, $pos, 4) =~ /\AFIL[EZ]\z/) {
        my $name_length = unpack 'N', read_at($fh, $pos + 4, 4);
        my $name = read_at($fh, $pos + 8, $name_length);
        my $length = unpack 'N', read_at($fh, $pos + 8 + $name_length, 4);
        $name =~ s{\A[0-9a-f]{8}/}{};
        push @records, [$name, $length];
        $pos += 12 + $name_length + $length;
    }
    return {
        size         => $size,
        data_pos     => $data_pos,
        records      => \@records,
        records_size => $pos - $data_pos,
        zip_size     => $size - TRAILER - $pos,
    };
}

sub read_at {
    my ($fh, $pos, $length) = @_;
    my $buf = '';
    seek($fh, $pos, 0) and read($fh, $buf, $length) == $length or die "short read at $pos\n";
    return $buf;
}

sub size_text {
    my ($bytes) = @_;
    return $bytes >= 2**20 ? sprintf('%d bytes (%.2f MB, %.2f MiB)', $bytes, $bytes / 1e6, $bytes / 2**20)
                           : sprintf('%d bytes (%.1f KiB)', $bytes, $bytes / 1024);
}

# --- the programs run ----------------------------------------------------------

# A module that loads, from disk, every Perl file a program carries as a
# record (in sorted order; a packed start compiles a record only when it is
# first required): what compiling all of them costs.
sub write_preload {
    my ($package, $layout) = @_;
    my @order = sort map { $_->[0] } grep { $_->[0] =~ /\.(?:pm|pl)\z/ } @{ $layout->{records} };
    my $code = "package $package;\n";
    $code .= /\.pm\z/ ? "require '$_';\n" : "do '$_' unless \$INC{'$_'};\n" for @order;
    write_file("$root/preload/$package.pm", $code . "1;\n");
    return $package;
}

# An archive of the .qev layout: script/main.pl and one module under lib/;
# the same files unpacked beside it for the host's perl.
sub make_archive {
    my ($dir) = @_;
    my %files = (
        'script/main.pl' => qq{use strict;\nuse warnings;\nuse Greeting;\nprint Greeting::line(), "\\n";\n},
        'lib/Greeting.pm' => qq{package Greeting;\nuse strict;\nuse warnings;\n\n}
            . qq{sub line { return 'hello from the archive' }\n\n1;\n},
    );
    my $zip = Archive::Zip->new;
    for my $name (sort keys %files) {
        make_path(dirname("$dir/$name"));
        write_file("$dir/$name", $files{$name});
        my $member = $zip->addString($files{$name}, $name);
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED);
    }
    $zip->writeToFileNamed("$root/app.qev") == AZ_OK or die "$root/app.qev: cannot write\n";
    return ("$root/app.qev", $dir);
}

sub write_file {
    my ($path, $text) = @_;
    open my $fh, '>', $path or die "$path: $!\n";
    print {$fh} $text or die "$path: $!\n";
    close $fh or die "$path: $!\n";
    return $path;
}

sub present {
    my ($name) = @_;
    return 1 if -x $product{$name};
    print "skipped: $product{$name} is missing (build the project first)\n";
    return 0;
}

# Removes every private directory the packed programs keep under $TMPDIR.
sub remove_private_dirs {
    remove_tree($_) for glob("$root/tmp/qev-*/cache-*"), glob("$root/tmp/qev-*/temp-*");
}

# Runs each [key, label, command] once to warm up, then RUNS rounds of all
# of them in turn; prints and returns key => [figures of each run]. A last
# hash argument may give the working directory (dir) and an untimed step
# before each run (before).
sub compare {
    my $opt = ref $_[-1] eq 'HASH' ? pop : {};
    my @jobs = @_;
    my %runs;
    run_once($_->[2], $opt) for @jobs;
    for (1 .. RUNS) {
        push @{ $runs{ $_->[0] } }, run_once($_->[2], $opt) for @jobs;
    }
    report($_->[1], $runs{ $_->[0] }) for @jobs;
    return %runs;
}

# RUNS rounds of a cold start (no private directory) followed by a warm one.
sub cold_and_warm {
    my ($label, $command, $opt) = @_;
    $opt //= {};
    my $before = $opt->{before} // sub { };
    my %runs;
    for (1 .. RUNS) {
        push @{ $runs{cold} }, run_once($command, { %$opt, before => sub { $before->(); remove_private_dirs() } });
        push @{ $runs{warm} }, run_once($command, $opt);
    }
    report("$label, cold", $runs{cold});
    report("$label, warm", $runs{warm});
    return %runs;
}

# One run of a command with its output thrown away: { wall, cpu, rss }.
# Dies unless the command exits with 0.
sub run_once {
    my ($command, $opt) = @_;
    $opt->{before}->() if $opt->{before};
    my $result = "$root/result";
    unlink $result;
    my ($start, $cpu) = (time, children_cpu());
    my $pid = fork // die "fork: $!\n";
    if (!$pid) {
        chdir($opt->{dir} // $root) or POSIX::_exit(126);
        open STDOUT, '>', '/dev/null' or POSIX::_exit(126);
        open STDIN, '<', '/dev/null' or POSIX::_exit(126);
        my @exec = $measure ? ($measure, $result, @$command) : @$command;
        exec { $exec[0] } @exec or POSIX::_exit(127);
    }
    $running = $pid;
    waitpid($pid, 0);
    undef $running;
    my ($wall, $used) = (time - $start, children_cpu() - $cpu);
    die "@$command: status $?\n" if $?;
    return { wall => $wall, cpu => $used } unless $measure;
    open my $fh, '<', $result or die "@$command: no figures\n";
    my ($w, $user, $system, $rss, $status) = split ' ', scalar <$fh>;
    die "@$command: status $status\n" if $status;
    return { wall => $w, cpu => $user + $system, rss => $rss };
}

sub children_cpu {
    my (undef, undef, $user, $system) = times;
    return $user + $system;
}

# A small program that starts a command, waits for it with wait4 and writes
# its wall-clock time, processor times, peak resident memory (KiB) and
# status into a file: the resource figures of the command and of every
# process it waited for. Nothing without a C compiler (then the bench times
# with times() and reports no memory).
sub make_measurer {
    my ($to) = @_;
    open my $fh, '>', "$to.c" or die "$to.c: $!";
    print {$fh} <<'END';
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
extern char **environ;
int main(int argc, char **argv)
{
    struct timespec start, end;
    struct rusage ru;
    pid_t pid;
    int status;
    FILE *out;
    if (argc < 3)
        return 2;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawnp(&pid, argv[2], 0, 0, argv + 2, environ) != 0)
        return 127;
    if (wait4(pid, &status, 0, &ru) != pid)
        return 125;
    clock_gettime(CLOCK_MONOTONIC, &end);
    out = fopen(argv[1], "w");
    if (!out)
        return 125;
    fprintf(out, "%.6f %ld.%06ld %ld.%06ld %ld %d\n",
        (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9,
        (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
        (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec, ru.ru_maxrss, status);
    return fclose(out) == 0 ? 0 : 125;
}
END
    close $fh or die "$to.c: $!";
    no warnings 'exec';
    return system('cc', '-O2', '-o', $to, "$to.c") == 0 ? $to : undef;
}

# --- figures --------------------------------------------------------------------

sub median {
    my @v = sort { $a <=> $b } @_;
    return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
}

sub median_of {
    my ($runs, $what) = @_;
    return median(map { $_->{$what} } @$runs);
}

sub report {
    my ($label, $runs) = @_;
    my $line = sprintf '  %-52s wall %7.1f ms  processor %7.1f ms', "$label:",
        median_of($runs, 'wall') * 1000, median_of($runs, 'cpu') * 1000;
    $line .= sprintf '  memory %5.1f MiB', median_of($runs, 'rss') / 1024 if defined $runs->[0]{rss};
    print "$line\n";
}

# Prints the ratios of two sets of runs; returns the processor-time one and
# a note of the wall-clock one.
sub ratio {
    my ($label, $runs, $base) = @_;
    my $cpu = median_of($runs, 'cpu') / median_of($base, 'cpu');
    my $wall = median_of($runs, 'wall') / median_of($base, 'wall');
    printf "  ratio %-50s processor %5.2f  wall %5.2f\n", "$label:", $cpu, $wall;
    return ($cpu, sprintf 'wall clock %.2f', $wall);
}

# Records the figure of a goal (see @GOALS) and what to show beside it.
sub goal {
    my ($key, $figure, $beside) = @_;
    $measured{$key} = [$figure, $beside];
}

# The goals in one block: each figure beside its target.
sub print_goals {
    print "\n== goals (medians; ratios of processor time, wall clock beside them)\n";
    for my $goal (@GOALS) {
        my ($key, $what, $limit) = @$goal;
        my $line = sprintf '  %-52s target <= %-4s', "$what:", $limit;
        my ($figure, $beside) = @{ $measured{$key} // [] };
        if (!defined $figure) {
            print "$line  not measured in this run\n";
            next;
        }
        printf "%s  measured %6.2f  %-6s  (%s)\n", $line, $figure,
            $figure <= $limit ? 'met' : 'missed', $beside;
    }
}

sub wrap {
    my ($head, $text) = @_;
    my ($out, $line) = ('', $head);
    for my $word (split / /, $text) {
        if (length($line) + length($word) > 100) {
            $out .= ($line =~ s/ +\z//r) . "\n";
            $line = ' ' x 4;
        }
        $line .= "$word ";
    }
    $out .= $line;
    $out =~ s/ +\z//;
    return $out;
}
