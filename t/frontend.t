#!/usr/bin/perl
# The interpreter front-end started directly, without the launcher: copied
# with the interpreter library and its dependency into a directory of its
# own and run there as a process. Two builds of it: the real one, carrying
# the bootstrap (it runs a named script), and the probe, carrying a stand-in
# bootstrap that prints what the boot subroutine left behind.
use strict;
use warnings;
use Cwd qw(abs_path);
use Digest::SHA;
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use POSIX ();
use Test::More;
use QevlTest qw(run seen);
use QevRun qw(run_cmd);

my $top   = abs_path(dirname(__FILE__) . '/..');
my $build = $ENV{QEV_BUILD_DIR} // "$top/build";
my $libs_list = "$build/runtime-libs.txt";
for my $product ('qev_frontend', 'qev_frontend_probe') {
    plan skip_all => "$build/$product is not built" unless -x "$build/$product";
}
plan skip_all => "$libs_list is missing (configure the build)" unless -r $libs_list;
# Until module records exist, the bootstrap finds the runtime modules here.
my @lib = ("-I$top/lib");
my $have_runtime = -r "$top/lib/QEV.pm";

my $NO_DIR    = 'Unable to create cache directory';
# A bootstrap as the front-end carries it: (what the interpreter runs,
# what follows the __END__ line). The first runs to that line, each line at
# its number, comment lines empty (not "#line" directives, nor the first
# line); the second is the rest as it is.
sub carried {
    my ($text) = @_;
    my ($run, $after) = $text =~ /\A(.*?^__END__\n)(.*)\z/ms ? ($1, $2) : ($text, '');
    my @lines = split /^/m, $run;
    return (join('', map { $_ == 0 || $lines[$_] !~ /\A\s*#/ || $lines[$_] =~ /\A#line \d/ ? $lines[$_] : "\n" }
                          0 .. $#lines), $after);
}
my ($PROBE_TEXT) = carried(read_file("$top/t/data/frontend-probe.pl"));

sub read_file {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or die "$path: $!";
    local $/;
    return scalar <$fh>;
}

sub write_file {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

sub entries {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return undef;
    return join ' ', sort grep { !/\A\.\.?\z/ } readdir $dh;
}

# A fresh directory under /tmp holding the front-end (as "fe") and the two
# libraries under the names it asks for.
sub install {
    my ($product) = @_;
    my $dir = tempdir('qev-fe-XXXXXX', DIR => '/tmp', CLEANUP => 1);
    copy("$build/$product", "$dir/fe") or die "copy $product: $!";
    chmod 0755, "$dir/fe";
    open(my $fh, '<', $libs_list) or die "$libs_list: $!";
    while (my $line = <$fh>) {
        chomp $line;
        my ($name, $file) = split /\t/, $line, 2;
        copy($file, "$dir/$name") or die "copy $file: $!";
    }
    return $dir;
}

my %probe = (dir => install('qev_frontend_probe'));
$probe{fe} = "$probe{dir}/fe";
my %real = (dir => install('qev_frontend'));
$real{fe} = "$real{dir}/fe";

subtest 'the bootstrap is carried as two NUL-terminated texts, run part and after __END__' => sub {
    my $text = read_file("$top/loader/qev.pl");
    my $image = read_file("$build/qev_frontend");
    unlike $text, qr/\0/, 'the bootstrap holds no NUL of its own';
    my ($run) = $text =~ /\A(.*?^__END__\n)/ms or die "no __END__ line in qev.pl\n";
    my ($kept, $after) = carried($text);
    is_deeply [$kept =~ tr/\n//, length($after) + length($run)], [$run =~ tr/\n//, length $text],
        'the lines up to __END__ and the whole text after it';
    ok length($kept) < length($run) * 3 / 4, 'the comments are left out';
    my $carried = "$kept\0$after\0";
    my $at = index $image, $carried;
    ok $at >= 0, 'the current bootstrap lies in the front-end file: its lines, each at its number, then its text after __END__ as it is';
    is index($image, $carried, $at + 1), -1, 'once';
};

subtest 'the libraries beside it come before LD_LIBRARY_PATH' => sub {
    # A broken interpreter library on LD_LIBRARY_PATH is never looked at.
    my $decoy = tempdir(CLEANUP => 1);
    open(my $fh, '<', $libs_list) or die "$libs_list: $!";
    while (my $line = <$fh>) {
        my ($name) = split /\t/, $line;
        write_file("$decoy/$name", "not a library\n");
    }
    my $tmp = tempdir(CLEANUP => 1);
    my $r = run(command => [$probe{fe}],
                env => { TMPDIR => $tmp, LD_LIBRARY_PATH => $decoy });
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    is_deeply seen($r->{out}, 'X'), ['perl'], 'the interpreter ran';
};

subtest 'the front-end needs only the C library besides the libraries carried with it' => sub {
    # Loading a C++ runtime as well costs every start about a millisecond.
    my $readelf = (grep { -x "$_/readelf" } split /:/, $ENV{PATH})[0];
    plan skip_all => 'readelf is not installed' unless $readelf;
    open(my $fh, '<', $libs_list) or die "$libs_list: $!";
    my %allowed = map { ((split /\t/)[0] => 1) } <$fh>;
    $allowed{$_} = 1 for qw(libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0);
    for my $fe ("$build/qev_frontend", "$build/qev_frontend_probe") {
        my $r = run_cmd(command => ["$readelf/readelf", "-d", $fe]);
        my @needed = $r->{out} =~ /\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g;
        ok @needed, "$fe names what it needs";
        is_deeply [grep { !$allowed{$_} } @needed], [], "$fe needs nothing else";
    }
};

# What the boot subroutine leaves behind, seen by the probe.
my @probe_cases = (
    { name => 'arguments pass unchanged; a leading minus is no option',
      args => ['-x', '', 'b c', '-e', '--', '-I/nowhere'],
      argv => ['-x', '', 'b c', '-e', '--', '-I/nowhere'] },
    { name => 'without arguments @ARGV is empty', args => [], argv => [] },
    { name => 'a copy of the leading arguments is dropped',
      args => ['-e', $PROBE_TEXT, '--', 'z'], argv => ['z'] },
    { name => 'a partial copy stays',
      args => ['-e', 'print 1', '--', 'z'], argv => ['-e', 'print 1', '--', 'z'] },
    { name => '$0 is argv[0] itself', argv0 => 'started-as', args => ['a'],
      argv => ['a'], zero => 'started-as' },
    { name => 'launcher-prepared: $0 is QEV_PROGNAME',
      env => { QEV_INITIALIZED => '1', QEV_PROGNAME => '/opt/app/prog' },
      zero => '/opt/app/prog' },
    { name => 'QEV_INITIALIZED other than "1": prepared again, QEV_PROGNAME dropped',
      env => { QEV_INITIALIZED => '2', QEV_PROGNAME => '/opt/app/prog' } },
    { name => 'QEV_INITIALIZED "11"',
      env => { QEV_INITIALIZED => '11', QEV_PROGNAME => '/opt/app/prog' } },
);
for my $case (@probe_cases) {
    subtest "probe: $case->{name}" => sub {
        my $tmp = tempdir(CLEANUP => 1);
        my $r = run(command => [$probe{fe}, @{ $case->{args} // [] }],
                    argv0 => $case->{argv0},
                    env => { TMPDIR => $tmp, %{ $case->{env} // {} } });
        is $r->{exit}, 0, 'status 0 (an END block setting $? changes nothing)' or diag $r->{err};
        is $r->{err}, '', 'nothing on standard error';
        is_deeply seen($r->{out}, 'X'), ['perl'], '$^X is "perl"';
        is_deeply seen($r->{out}, '0'), [$case->{zero} // $probe{fe}], '$0';
        is_deeply seen($r->{out}, 'ARGV'), $case->{argv}, '@ARGV' if $case->{argv};
    };
}

# The private directory of a direct start: settled, made, and removed at the
# end only for a clean start that no launcher made. Each case runs on the
# probe (the front-end's own work alone) and, unless it is marked as the
# probe's only, on the real front-end (the bootstrap's clean-up as well).
# "after": what the user directory holds after the run per front-end (undef:
# it was never made; absent: not looked at); %sha is the front-end file's
# SHA-1, %pid the process id of the run.
my %sha = map { $_ => Digest::SHA->new(1)->addfile("$build/$_", 'b')->hexdigest }
    'qev_frontend', 'qev_frontend_probe';
my @dir_cases = (
    { name => 'default: the per-build directory stays',
      after => { probe => 'cache-%sha', real => 'cache-%sha' } },
    { name => 'QEV_GLOBAL_CLEAN: the per-process directory is gone',
      env => { QEV_GLOBAL_CLEAN => '1' },
      during => 'temp-%pid',
      after => { probe => '', real => '' } },
    { name => 'QEV_TEMP present but empty: nothing is chosen or made',
      env => { QEV_INITIALIZED => '1', QEV_TEMP => '' },
      after => { probe => undef } },
    { name => 'launcher-made clean directory: left to the launcher (QEV_SPAWNED)',
      only => 'probe', make => 'qev-tester/temp-1',
      env => { QEV_INITIALIZED => '1', QEV_SPAWNED => '1', QEV_CLEAN => '1',
               QEV_TEMP => '%t/qev-tester/temp-1' },
      after => { probe => 'temp-1' } },
    { name => 'the same without QEV_SPAWNED: removed',
      make => 'qev-tester/temp-1',
      env => { QEV_INITIALIZED => '1', QEV_CLEAN => '1', QEV_TEMP => '%t/qev-tester/temp-1' },
      after => { probe => '', real => '' } },
    { name => 'a clean directory outside a "qev-" directory stays',
      only => 'probe', make => 'work/temp-1',
      env => { QEV_INITIALIZED => '1', QEV_CLEAN => '1', QEV_TEMP => '%t/work/temp-1' },
      after => { probe => undef }, work => 'temp-1' },
);
for my $which ('probe', 'real') {
    my $fe = $which eq 'probe' ? \%probe : \%real;
    my $product = $which eq 'probe' ? 'qev_frontend_probe' : 'qev_frontend';
    for my $case (grep { !$_->{only} || $_->{only} eq $which } @dir_cases) {
        subtest "$which: $case->{name}" => sub {
            plan skip_all => 'runtime modules not in lib/ yet' if $which eq 'real' && !$have_runtime;
            my $t = tempdir(CLEANUP => 1);
            make_path("$t/$case->{make}") if $case->{make};
            chmod 0700, "$t/qev-tester" if -d "$t/qev-tester";
            my %env = (TMPDIR => $t, %{ $case->{env} // {} });
            s/%t/$t/g for values %env;
            write_file("$t/show.pl", <<'END');
my $u = "$ENV{TMPDIR}/qev-$ENV{USER}";
if (opendir my $dh, $u) {
    print 'DIRS=<', join(' ', sort grep { !/\A\.\.?\z/ } readdir $dh), ">\n";
}
print "PID=<$$>\n";
END
            my @args = $which eq 'real' ? (@lib, "$t/show.pl") : ();
            my $r = run(command => [$fe->{fe}, @args], env => \%env);
            is $r->{exit}, 0, 'status 0' or diag $r->{err};
            my ($pid) = @{ seen($r->{out}, 'PID') };
            my $fill = sub {
                my ($text) = @_;
                $text =~ s/%sha/$sha{$product}/g;
                $text =~ s/%pid/$pid/g;
                return $text;
            };
            if ($case->{during}) {
                my $want = $fill->($case->{during});
                like seen($r->{out}, 'DIRS')->[0] // '', qr/(?:\A| )\Q$want\E(?: |\z)/,
                    "$want existed during the run";
            }
            if (exists $case->{after}{$which}) {
                my $want = $case->{after}{$which};
                is entries("$t/qev-tester"), defined $want ? $fill->($want) : undef,
                    'the user directory afterwards';
            }
            is entries("$t/work"), $case->{work}, 'the other directory stays' if $case->{work};
        };
    }
}

# Failures of the start-up: a message, a failed status, nothing run.
my @fail_cases = (
    { name => 'a private directory that cannot be made',
      env => { QEV_GLOBAL_TEMP => '%t/missing/dir' },
      err => qr{\A\S*fe: creation of private cache subdirectory \S*/missing/dir failed \(errno=2\)\n} },
    { name => 'an unsafe user directory',
      mode => 0777,
      err => qr{refusing unsafe user directory \S*/qev-tester\b.*\n.*\Q$NO_DIR\E at }s },
);
for my $which ('probe', 'real') {
    my $fe = $which eq 'probe' ? \%probe : \%real;
    for my $case (@fail_cases) {
        subtest "$which: $case->{name}" => sub {
            my $t = tempdir(CLEANUP => 1);
            if ($case->{mode}) {
                mkdir "$t/qev-tester" or die $!;
                chmod $case->{mode}, "$t/qev-tester";
            }
            my %env = (TMPDIR => $t, %{ $case->{env} // {} });
            s/%t/$t/g for values %env;
            my $r = run(command => [$fe->{fe}], env => \%env);
            isnt $r->{exit}, 0, 'a failed status';
            like $r->{err}, $case->{err}, 'the message';
            like $r->{err}, qr/BEGIN failed--compilation aborted/, 'the bootstrap stopped';
            is $r->{out}, '', 'nothing ran';
        };
    }
}

subtest 'no writable base directory: "Unable to create cache directory"' => sub {
    # Every candidate unwritable: TMPDIR names a directory, /tmp and the
    # current directory lie on a read-only mount (root writes anywhere
    # else). Needs a mount namespace of its own.
    my $ro = run_cmd(command => ['unshare', '-m', 'true'])->{exit} == 0 ? ['unshare', '-m']
           : run_cmd(command => ['unshare', '-rm', 'true'])->{exit} == 0 ? ['unshare', '-rm']
           : undef;
    plan skip_all => 'no mount namespace available (unshare -m is not permitted here)' unless $ro;
    my $mount = 'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && cd "$1" && shift && exec "$@"';
    for my $fe (\%probe, \%real) {
        my $r = run(command => [@$ro, 'sh', '-c', $mount, 'sh', $fe->{dir}, $fe->{fe}],
                    env => { TMPDIR => $fe->{dir}, TMP => "$fe->{dir}/fe" });
        isnt $r->{exit}, 0, 'a failed status';
        like $r->{err}, qr/\A\Q$fe->{fe}\E: no writable directory for the private cache [^\n]*\n\Q$NO_DIR\E at .*\nBEGIN failed--compilation aborted/,
            'what was tried, then the message as an error of the bootstrap';
        is $r->{out}, '', 'nothing ran';
    }
};

subtest 'real: a script runs with its arguments and its status' => sub {
    plan skip_all => 'runtime modules not in lib/ yet' unless $have_runtime;
    my $t = tempdir(CLEANUP => 1);
    write_file("$t/hello.pl", <<'END');
print "X=<$^X>\n";
print "ARGV=<$_>\n" for @ARGV;
END { $? = 5 }
exit 3;
END
    my $r = run(command => [$real{fe}, @lib, 'hello.pl', '-x', 'b c', ''], dir => $t,
                env => { TMPDIR => $t });
    is $r->{exit}, 3, 'the status of exit, not the one an END block set';
    is_deeply seen($r->{out}, 'ARGV'), ['-x', 'b c', ''], '@ARGV, a leading minus included';
    is_deeply seen($r->{out}, 'X'), ['perl'], '$^X is "perl"';
};

done_testing;
