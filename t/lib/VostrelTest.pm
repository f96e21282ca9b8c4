package VostrelTest;
# Helpers for the tests of the map rebuilder and its tools: game directories
# built from bytes, and the scripts run as processes in them.
#
# With VOSTREL_UNDER_TEST=packed in the environment, every run of the
# rebuilder runs the packed program $QEV_BUILD_DIR/vostrel instead of the
# script (and every run of the listing $QEV_BUILD_DIR/vostrel-list),
# inside tools/noperl-sandbox (the host's Perl hidden), with a
# private-directory cache of its own under a fresh TMPDIR. The default
# (unset or "script") runs the script with this perl.
use strict;
use warnings;
use Exporter 'import';
use Cwd qw(abs_path);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
use File::Basename qw(basename dirname);
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use QevRun qw(start_cmd finish_cmd sandbox_unavailable setpriv $SANDBOX);

our @EXPORT_OK = qw(
    $TOP $VOSTREL $LIST $MAKE_SAMPLE $FIXTURE fixture_missing sample_files $SAMPLE_OUT
    entry map_entry map_of game write_file read_file sparse_volume chain_to
    run spawn finish nobody_available files_in
    $UNDER_TEST $BUILD_DIR $SANDBOX packed_unavailable group_alive
);

our $TOP         = abs_path(dirname(__FILE__) . '/../..');
our $VOSTREL     = "$TOP/script/vostrel.pl";
our $LIST        = "$TOP/script/vostrel-list.pl";
our $MAKE_SAMPLE = "$TOP/tools/make-sample.pl";
our $BUILD_DIR   = $ENV{QEV_BUILD_DIR} // "$TOP/build";

# A real game's volume and the map it ships with, beside the project as
# CI lays it out; a fresh clone has none.
our $FIXTURE     = "$TOP/../shared/fixtures/sci0-template";

# What the rebuilder says on the sample game (sample_files).
our $SAMPLE_OUT = "Processing resource.001\nProcessing RESOURCE.002\nProcessing resource.003\n"
                . "Skipping resource.cfg\nCreating new map file (resource.map) \n";

# Why the real game cannot be used (its files are missing), or undef.
sub fixture_missing {
    my @missing = grep { !-f "$FIXTURE/$_" } qw(resource.001 resource.map);
    return @missing ? "no real game fixture: $FIXTURE/$missing[0] is missing" : undef;
}

our $UNDER_TEST = $ENV{VOSTREL_UNDER_TEST} || 'script';
$UNDER_TEST =~ /\A(?:script|packed)\z/
    or die "VOSTREL_UNDER_TEST must be \"script\" or \"packed\", not \"$UNDER_TEST\"\n";

# The packed program that stands in for a script in packed mode.
my %PACKED = ($VOSTREL => 'vostrel', $LIST => 'vostrel-list');

# A resource entry: the 8-byte header and $data (comp_size = data + 4
# unless given).
sub entry {
    my ($id, $data, $comp_size) = @_;
    $data //= '';
    return pack('v v v v', $id, $comp_size // length($data) + 4, length $data, 0) . $data;
}

# A map entry as the map file holds it.
sub map_entry {
    my ($id, $volume, $offset) = @_;
    return pack 'v V', $id, ($volume % 64) << 26 | $offset;
}

# A whole map: [id, volume, offset] rows and the terminator.
sub map_of {
    return join '', (map { map_entry(@$_) } @_), "\xFF" x 6;
}

# A fresh temporary directory holding the given files (name => bytes).
sub game {
    my (%files) = @_;
    my $dir = tempdir(CLEANUP => 1);
    write_file("$dir/$_", $files{$_}) for keys %files;
    return $dir;
}

sub write_file {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

sub read_file {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    return scalar <$fh>;
}

# The files of the built-in sample game (tools/make-sample.pl, run by
# this perl) as name => bytes, for game(); made once per test process.
my %sample;
sub sample_files {
    if (!%sample) {
        my $dir = tempdir(CLEANUP => 1) . '/game';
        my $made = run(script => $MAKE_SAMPLE, dir => '/', args => [$dir]);
        $made->{exit} == 0 or die "make-sample.pl: status $made->{exit}: $made->{err}";
        %sample = map { ($_ => read_file("$dir/$_")) } split ' ', files_in($dir);
    }
    return %sample;
}

# The names in a directory, sorted: to see that nothing was added.
sub files_in {
    my ($dir) = @_;
    opendir(my $dh, $dir) or die "$dir: $!";
    return join ' ', sort grep { !/\A\.\.?\z/ } readdir $dh;
}

# Writes a sparse volume of $size bytes with the given [offset, bytes]
# pieces; everything else is a hole and reads as zeros.
sub sparse_volume {
    my ($path, $size, @pieces) = @_;
    sysopen(my $fh, $path, O_WRONLY | O_CREAT | O_EXCL) or die "$path: $!";
    truncate $fh, $size or die "$path: $!";
    for my $piece (@pieces) {
        sysseek $fh, $piece->[0], 0 or die "$path: $!";
        syswrite $fh, $piece->[1] or die "$path: $!";
    }
    close $fh or die "$path: $!";
}

# Entry headers (id and comp_size only) that lead from offset $from to an
# entry boundary at exactly $to, each entry at most 65539 bytes long, as
# [offset, bytes] pieces for sparse_volume.
sub chain_to {
    my ($from, $to, $id) = @_;
    my $gap = $to - $from;
    return () if $gap == 0;
    die "no chain of entries spans $gap bytes" if $gap < 4;
    my $count = int(($gap + 65538) / 65539);
    my @pieces;
    for my $k (0 .. $count - 1) {
        my $length = int($gap / $count) + ($k < $gap % $count ? 1 : 0);
        push @pieces, [$from, pack('v v', $id, $length - 4)];
        $from += $length;
    }
    return @pieces;
}

# Whether the tests can run a script as the unprivileged user "nobody"
# (needed for permission cases when the tests run as root).
# In packed mode the rights are dropped inside the sandbox, by setpriv.
sub nobody_available {
    return 1 if $> != 0;
    return 0 unless defined getpwnam 'nobody';
    return $UNDER_TEST eq 'script' || defined setpriv();
}

# Why packed programs cannot be tested here (a program is missing, or
# the sandbox cannot be made), or undef.
sub packed_unavailable {
    for my $name (sort values %PACKED) {
        my $program = "$BUILD_DIR/$name";
        return "no packed program $program (build the $name-program target)"
            unless -f $program && -x _;
    }
    return sandbox_unavailable();
}

# The TMPDIR of the packed runs: open to every user like /tmp, so that a
# run as "nobody" makes its own user directory there too. Made once per
# test process, and filled by a first run so that later runs start warm
# (a file-size limit then cannot hit the runtime files).
my $packed_tmpdir;
sub _packed_tmpdir {
    return $packed_tmpdir if defined $packed_tmpdir;
    my $why = packed_unavailable();
    die "VOSTREL_UNDER_TEST=packed: $why\n" if defined $why;
    my $dir = tempdir('vostrel-test-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    chmod 01777, $dir or die "$dir: $!";
    $packed_tmpdir = $dir;
    my $warm = run(dir => $dir, args => []);
    $warm->{exit} == 1 && $warm->{out} =~ /\AUsage: /
        or die "the packed rebuilder does not start in the sandbox: status $warm->{exit}, "
             . "signal $warm->{signal}, error output:\n$warm->{err}";
    return $packed_tmpdir;
}

# Starts a script as a process in $opt{dir} with @{$opt{args}} (QevRun's
# start_cmd). Options: script (default the rebuilder), shell (a shell
# command run before the script, e.g. a ulimit), as_nobody (run as the
# user "nobody" when running as root; the script is then run from a copy
# that this user can read), timeout (seconds: the process and everything
# it started are then killed with SIGKILL, and the result has "timed_out"
# set). In packed mode the rebuilder is the packed program, run as
# described at the top. The result also names the file that the
# interpreter's error locations name ("where").
sub spawn {
    my (%opt) = @_;
    my $script = $opt{script} // $VOSTREL;
    my $packed = $UNDER_TEST eq 'packed' && $PACKED{$script};
    my $tmpdir = $packed && _packed_tmpdir();
    my $where = $packed ? 'script/' . basename($script) : $script;
    my $program = $packed ? "$BUILD_DIR/$packed" : $script;
    my $as;
    if ($opt{as_nobody} && $> == 0) {
        my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
        defined $uid or die 'no user nobody';
        my $copies = tempdir(CLEANUP => 1);
        chmod 0755, $copies;
        my $copy = $packed ? "$copies/$packed" : "$copies/script.pl";
        copy($program, $copy) or die "copy: $!";
        chmod $packed ? 0755 : 0644, $copy;
        $program = $copy;
        $where = $copy unless $packed;
        $as = [$uid, $gid];
    }
    my %env = !$packed ? () : (QEV_TMPDIR => undef, USERNAME => undef, TMPDIR => $tmpdir,
                               ($as ? (USER => 'nobody') : ()));
    my $run = start_cmd(command => [($packed ? () : $^X), $program, @{ $opt{args} // [] }],
                        dir => $opt{dir}, env => \%env, sandbox => $packed, as => $as,
                        map { ($_ => $opt{$_}) } grep { defined $opt{$_} } qw(shell timeout));
    $run->{where} = $where;
    return $run;
}

# Whether a process group still has a live member (zombies do not count:
# an orphan that has ended may wait a while for whoever adopts it).
sub group_alive {
    my ($pgid) = @_;
    opendir(my $dh, '/proc') or die "/proc: $!";
    for my $pid (grep { /\A\d+\z/ } readdir $dh) {
        open(my $fh, '<', "/proc/$pid/stat") or next;
        my $stat = <$fh> // next;
        # pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses
        my ($state, undef, $group) = split ' ', substr($stat, rindex($stat, ')') + 2);
        return 1 if $group == $pgid && $state ne 'Z' && $state ne 'X';
    }
    return 0;
}

# Waits for a spawned process: QevRun's result and "where".
sub finish {
    my ($run) = @_;
    my $r = finish_cmd($run);
    $r->{where} = $run->{where};
    return $r;
}

sub run { return finish(spawn(@_)) }

1;
