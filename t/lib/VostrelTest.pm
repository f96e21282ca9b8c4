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
use POSIX ();
use Time::HiRes qw(sleep time);

our @EXPORT_OK = qw(
    $TOP $VOSTREL $LIST $MAKE_SAMPLE $FIXTURE fixture_missing sample_files $SAMPLE_OUT
    entry map_entry map_of game write_file read_file sparse_volume chain_to
    run spawn finish nobody_available files_in
    $UNDER_TEST $BUILD_DIR $SANDBOX packed_unavailable spawn_program group_alive
);

our $TOP         = abs_path(dirname(__FILE__) . '/../..');
our $VOSTREL     = "$TOP/script/vostrel.pl";
our $LIST        = "$TOP/script/vostrel-list.pl";
our $MAKE_SAMPLE = "$TOP/tools/make-sample.pl";
our $SANDBOX     = "$TOP/tools/noperl-sandbox";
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
    return $UNDER_TEST eq 'script' || defined _setpriv();
}

sub _setpriv {
    for my $dir (split(/:/, $ENV{PATH} // ''), qw(/usr/bin /bin)) {
        return "$dir/setpriv" if length $dir && -x "$dir/setpriv";
    }
    return undef;
}

# Why packed programs cannot be tested here (a program is missing, or
# the sandbox cannot be made), or undef.
sub packed_unavailable {
    for my $name (sort values %PACKED) {
        my $program = "$BUILD_DIR/$name";
        return "no packed program $program (build the $name-program target)"
            unless -f $program && -x _;
    }
    my $reason = `"$SANDBOX" --check 2>&1`;
    return undef if $? == 0;
    chomp $reason;
    return $reason || "$SANDBOX --check: status " . ($? >> 8);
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

# Starts a script as a process in $opt{dir} with @{$opt{args}}; standard
# output and error go to files. Options: script (default the rebuilder),
# shell (a shell command put before "exec" of the script, e.g. a ulimit),
# as_nobody (run as the user "nobody" when running as root; the script is
# then run from a copy that this user can read), timeout (seconds: the
# process and everything it started are then killed with SIGKILL, and the
# result has "timed_out" set; a process group of its own is made for
# that). In packed mode the
# rebuilder is the packed program, run as described at the top.
# The result also names the file that the interpreter's error locations
# name ("where").
sub spawn {
    my (%opt) = @_;
    my $script = $opt{script} // $VOSTREL;
    my $packed = $UNDER_TEST eq 'packed' && $PACKED{$script};
    my $tmpdir = $packed && _packed_tmpdir();
    my $capture = tempdir(CLEANUP => 1);
    my $where = $packed ? 'script/' . basename($script) : $script;
    my $program = $packed ? "$BUILD_DIR/$packed" : $script;
    my @drop;
    if ($opt{as_nobody} && $> == 0) {
        my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
        defined $uid or die 'no user nobody';
        chmod 0755, $capture;
        my $copy = $packed ? "$capture/$packed" : "$capture/script.pl";
        copy($program, $copy) or die "copy: $!";
        chmod $packed ? 0755 : 0644, $copy;
        $program = $copy;
        $where = $copy unless $packed;
        @drop = ($uid, $gid);
    }
    my @command = $packed ? ($program) : ($^X, $program);
    push @command, @{ $opt{args} // [] };
    @command = ('sh', '-c', "$opt{shell}; exec \"\$@\"", 'sh', @command) if $opt{shell};
    if ($packed) {
        # The sandbox needs root: rights are dropped inside it.
        if (@drop) {
            my $setpriv = _setpriv() // die 'no setpriv to drop root rights';
            @command = ($setpriv, "--reuid=$drop[0]", "--regid=$drop[1]", '--clear-groups',
                        '--', @command);
            @drop = ();
        }
        @command = ($SANDBOX, @command);
    }
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        POSIX::setpgid(0, 0) or POSIX::_exit(119) if $opt{timeout};
        chdir $opt{dir} or POSIX::_exit(120);
        open(STDIN, '<', '/dev/null') or POSIX::_exit(121);
        open(STDOUT, '>', "$capture/out") or POSIX::_exit(122);
        open(STDERR, '>', "$capture/err") or POSIX::_exit(123);
        if ($packed) {
            delete @ENV{qw(QEV_TMPDIR USERNAME)};
            $ENV{TMPDIR} = $tmpdir;
            $ENV{USER} = 'nobody' if $opt{as_nobody} && $> == 0;
        }
        if (@drop) {
            POSIX::setgid($drop[1]) or POSIX::_exit(124);
            $) = "$drop[1] $drop[1]";
            POSIX::setuid($drop[0]) or POSIX::_exit(125);
        }
        exec { $command[0] } @command or POSIX::_exit(126);
    }
    return { pid => $pid, capture => $capture, where => $where, timeout => $opt{timeout} };
}

# Starts a program (a packed one, say) as it is, without the sandbox, as a
# process in $opt{dir} with @{$opt{args}}; standard output and error go to
# files, as with spawn. Options: env (name => value, or undef to remove
# the variable), group (the process leads a process group of its own, so
# that the group can be signalled), gate (the two ends of a pipe: the
# process waits for end of file on it before it starts the program, so that
# many can be released at once by closing the writing end).
sub spawn_program {
    my ($program, %opt) = @_;
    my $capture = tempdir(CLEANUP => 1);
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        if ($opt{gate}) {
            close $opt{gate}[1];
            sysread $opt{gate}[0], my $byte, 1;
            close $opt{gate}[0];
        }
        POSIX::setpgid(0, 0) or POSIX::_exit(119) if $opt{group};
        chdir $opt{dir} or POSIX::_exit(120);
        open(STDIN, '<', '/dev/null') or POSIX::_exit(121);
        open(STDOUT, '>', "$capture/out") or POSIX::_exit(122);
        open(STDERR, '>', "$capture/err") or POSIX::_exit(123);
        while (my ($name, $value) = each %{ $opt{env} // {} }) {
            defined $value ? ($ENV{$name} = $value) : delete $ENV{$name};
        }
        exec { $program } $program, @{ $opt{args} // [] } or POSIX::_exit(126);
    }
    return { pid => $pid, capture => $capture, where => $program };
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

# Waits for a spawned process: {out, err, exit, signal, where, timed_out}.
sub finish {
    my ($run) = @_;
    my $timed_out = 0;
    if ($run->{timeout}) {
        my $deadline = time + $run->{timeout};
        while (waitpid($run->{pid}, POSIX::WNOHANG()) == 0) {
            if (time > $deadline) {
                $timed_out = 1;
                kill 'KILL', -$run->{pid};
                waitpid $run->{pid}, 0;
                last;
            }
            sleep 0.02;
        }
    } else {
        waitpid $run->{pid}, 0;
    }
    my $status = $?;
    kill 'KILL', -$run->{pid} if $run->{timeout};    # whatever it left running
    return {
        timed_out => $timed_out,
        out    => read_file("$run->{capture}/out"),
        err    => read_file("$run->{capture}/err"),
        exit   => $status >> 8,
        signal => $status & 127,
        where  => $run->{where},
    };
}

sub run { return finish(spawn(@_)) }

1;
