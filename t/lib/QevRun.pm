package QevRun;
# Runs a command as a process for a test and collects what it did: its
# standard output and error (through files, so that a killed process or a
# grandchild that keeps them open cannot hang the test) and how it ended.
# Every result has one shape: {out, err, exit, signal, timed_out}.
use strict;
use warnings;
use Exporter 'import';
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use POSIX ();
use Time::HiRes ();

our @EXPORT_OK = qw(run_cmd start_cmd finish_cmd sandbox_unavailable setpriv $SANDBOX);

# The wrapper that hides the host's Perl from what it runs.
our $SANDBOX = abs_path(dirname(__FILE__) . '/../../tools/noperl-sandbox');

# Starts a command; returns a handle for finish_cmd. Options:
#   command  the program and its arguments (required)
#   argv0    the name the program is started under (default its path;
#            not with shell or sandbox, which start other programs first)
#   env      name => value changes to the environment (undef removes one)
#   env_only the environment is exactly "env" instead of this one changed
#   dir      the working directory (default this one)
#   stdin    the bytes on standard input (default: /dev/null)
#   shell    a shell command run first, which then execs the command
#   sandbox  run through tools/noperl-sandbox
#   as       [uid, gid] to run as (the test runs as root); inside the
#            sandbox, which needs root, the rights are dropped by setpriv
#   group    the process leads a process group of its own
#   gate     [reader, writer] ends of a pipe: the process waits for end of
#            file on it, so that closing the writer releases many at once
#   timeout  seconds; then the whole group is killed (implies group)
# A process that cannot be set up ends with status 119 to 126 (120: no
# such working directory, 126: the program cannot be started).
sub start_cmd {
    my (%o) = @_;
    my @command = @{ $o{command} or die "start_cmd: no command\n" };
    @command = ('sh', '-c', "$o{shell}\nexec \"\$@\"", 'sh', @command) if defined $o{shell};
    my $as = $o{as};
    if ($o{sandbox}) {
        if ($as) {
            my $setpriv = setpriv() // die "no setpriv to drop root rights\n";
            @command = ($setpriv, "--reuid=$as->[0]", "--regid=$as->[1]", '--clear-groups',
                        '--', @command);
            undef $as;
        }
        @command = ($SANDBOX, @command);
    }
    my $argv0 = defined $o{argv0} && !$o{shell} && !$o{sandbox} ? $o{argv0} : $command[0];
    my $group = $o{group} || $o{timeout};
    my $capture = tempdir('qev-run-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    # There even when the process is killed before it opens them.
    for my $name ('out', 'err', 'in') {
        open(my $fh, '>:raw', "$capture/$name") or die "$capture/$name: $!";
        print {$fh} $o{stdin} if $name eq 'in' && defined $o{stdin};
        close $fh or die "$capture/$name: $!";
    }
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        POSIX::setpgid(0, 0) or POSIX::_exit(119) if $group;
        if ($o{gate}) {
            my ($reader, $writer) = @{ $o{gate} };
            close $writer;
            sysread $reader, my $byte, 1;
            close $reader;
        }
        %ENV = () if $o{env_only};
        while (my ($name, $value) = each %{ $o{env} // {} }) {
            defined $value ? ($ENV{$name} = $value) : delete $ENV{$name};
        }
        if (defined $o{dir}) { chdir $o{dir} or POSIX::_exit(120) }
        open(STDIN, '<', defined $o{stdin} ? "$capture/in" : '/dev/null') or POSIX::_exit(121);
        open(STDOUT, '>', "$capture/out") or POSIX::_exit(122);
        open(STDERR, '>', "$capture/err") or POSIX::_exit(123);
        if ($as) {
            POSIX::setgid($as->[1]) or POSIX::_exit(124);
            $) = "$as->[1] $as->[1]";
            POSIX::setuid($as->[0]) or POSIX::_exit(125);
        }
        exec { $command[0] } $argv0, @command[1 .. $#command] or POSIX::_exit(126);
    }
    # Made here as well, so that the group exists as soon as start_cmd returns.
    POSIX::setpgid($pid, $pid) if $group;
    return { pid => $pid, capture => $capture, timeout => $o{timeout} };
}

# Waits for a started command: {out, err, exit, signal, timed_out}. With a
# timeout, whatever its group left running is killed as well.
sub finish_cmd {
    my ($h) = @_;
    my $timed_out = 0;
    if ($h->{timeout}) {
        my $deadline = Time::HiRes::time() + $h->{timeout};
        while (waitpid($h->{pid}, POSIX::WNOHANG()) == 0) {
            if (Time::HiRes::time() > $deadline) {
                $timed_out = 1;
                kill 'KILL', -$h->{pid};
                waitpid $h->{pid}, 0;
                last;
            }
            Time::HiRes::sleep(0.02);
        }
    } else {
        waitpid $h->{pid}, 0;
    }
    my $status = $?;
    kill 'KILL', -$h->{pid} if $h->{timeout};
    return {
        out       => _slurp("$h->{capture}/out"),
        err       => _slurp("$h->{capture}/err"),
        exit      => $status >> 8,
        signal    => $status & 127,
        timed_out => $timed_out,
    };
}

sub run_cmd { return finish_cmd(start_cmd(@_)) }

# Why the no-Perl sandbox cannot be made here, or undef.
sub sandbox_unavailable {
    my $r = run_cmd(command => [$SANDBOX, '--check']);
    return undef if $r->{exit} == 0;
    my $why = $r->{err} =~ s/\s+\z//r;
    return $r->{exit} == 77 ? $why : "noperl-sandbox --check failed ($r->{exit}): $why";
}

# The path of setpriv (on PATH, else in /usr/bin or /bin), or undef.
sub setpriv {
    for my $dir (split(/:/, $ENV{PATH} // ''), qw(/usr/bin /bin)) {
        return "$dir/setpriv" if length $dir && -x "$dir/setpriv";
    }
    return undef;
}

sub _slurp {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or die "$path: $!";
    local $/;
    return scalar <$fh>;
}

1;
