package VostrelTest;
# Helpers for the tests of the map rebuilder and its tools: game directories
# built from bytes, and the scripts run as processes in them.
use strict;
use warnings;
use Exporter 'import';
use Cwd qw(abs_path);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use POSIX ();

our @EXPORT_OK = qw(
    $TOP $VOSTREL $LIST $MAKE_SAMPLE
    entry map_entry map_of game write_file read_file sparse_volume chain_to
    run spawn finish nobody_available files_in
);

our $TOP         = abs_path(dirname(__FILE__) . '/../..');
our $VOSTREL     = "$TOP/script/vostrel.pl";
our $LIST        = "$TOP/script/vostrel-list.pl";
our $MAKE_SAMPLE = "$TOP/tools/make-sample.pl";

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
sub nobody_available {
    return $> != 0 || defined getpwnam 'nobody';
}

# Starts a script as a process in $opt{dir} with @{$opt{args}}; standard
# output and error go to files. Options: script (default the rebuilder),
# shell (a shell command put before "exec" of the script, e.g. a ulimit),
# as_nobody (run as the user "nobody" when running as root; the script is
# then run from a copy that this user can read).
sub spawn {
    my (%opt) = @_;
    my $script = $opt{script} // $VOSTREL;
    my $capture = tempdir(CLEANUP => 1);
    my @drop;
    if ($opt{as_nobody} && $> == 0) {
        my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
        defined $uid or die 'no user nobody';
        chmod 0755, $capture;
        copy($script, "$capture/script.pl") or die "copy: $!";
        $script = "$capture/script.pl";
        chmod 0644, $script;
        @drop = ($uid, $gid);
    }
    my @command = ($^X, $script, @{ $opt{args} // [] });
    @command = ('sh', '-c', "$opt{shell}; exec \"\$@\"", 'sh', @command) if $opt{shell};
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        chdir $opt{dir} or POSIX::_exit(120);
        open(STDIN, '<', '/dev/null') or POSIX::_exit(121);
        open(STDOUT, '>', "$capture/out") or POSIX::_exit(122);
        open(STDERR, '>', "$capture/err") or POSIX::_exit(123);
        if (@drop) {
            POSIX::setgid($drop[1]) or POSIX::_exit(124);
            $) = "$drop[1] $drop[1]";
            POSIX::setuid($drop[0]) or POSIX::_exit(125);
        }
        exec { $command[0] } @command or POSIX::_exit(126);
    }
    return { pid => $pid, capture => $capture };
}

# Waits for a spawned process: {out, err, exit, signal}.
sub finish {
    my ($run) = @_;
    waitpid $run->{pid}, 0;
    my $status = $?;
    return {
        out    => read_file("$run->{capture}/out"),
        err    => read_file("$run->{capture}/err"),
        exit   => $status >> 8,
        signal => $status & 127,
    };
}

sub run { return finish(spawn(@_)) }

1;
