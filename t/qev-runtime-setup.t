#!/usr/bin/perl
# QEV::SetupProgname and QEV::SetupTemp: QEV_PROGNAME and QEV_TEMP taken
# over when set, chosen as a packed program's start chooses them when not.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Digest::SHA qw(sha1_hex);
use File::Temp qw(tempdir);
use Fcntl ();
use POSIX ();
use QEV::SetupProgname;
use QEV::SetupTemp;
use QevRun qw(run_cmd);

sub spew {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

# The environment of one case: no QEV_ variable, no base directory but ours.
sub fresh_env {
    my (%set) = @_;
    delete $ENV{$_} for grep {/\AQEV_/} keys %ENV;
    delete @ENV{qw(TMPDIR TEMPDIR TEMP TMP)};
    @ENV{ keys %set } = values %set;
}

my $USER = (getpwuid $>)[0] =~ s/[^A-Za-z0-9_]/_/gr;

subtest 'set_progname' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my $bin = "$dir/bin";
    mkdir $bin or die $!;
    spew("$bin/qevprog", "program\n");
    spew("$dir/qevprog", "another program\n");
    spew("$dir/empty", '');
    spew("$dir/given", "given\n");

    local %ENV = %ENV;
    local $0;
    my @cases = (
        ['QEV_PROGNAME naming a file is kept', { QEV_PROGNAME => "$dir/given" }, '-e', "$dir/given"],
        ['$0 naming a file, made absolute', {}, 'bin/qevprog', "$bin/qevprog", $dir],
        ['a bare $0 found in PATH', { PATH => "/nonexistent:$bin/" }, 'qevprog', "$bin/qevprog"],
        ['PATH skips the private directory', { PATH => "$bin:$dir", QEV_TEMP => $bin },
         'qevprog', "$dir/qevprog"],
        ['an empty file does not count', { PATH => $dir }, 'empty', undef],
        ['QEV_PROGNAME naming nothing: $0 instead', { QEV_PROGNAME => "$dir/none" },
         "$dir/given", "$dir/given"],
        ['nothing found', { PATH => $bin }, 'qev-no-such-program', undef],
    );
    for my $case (@cases) {
        my ($name, $env, $zero, $expected, $cwd) = @$case;
        fresh_env(%$env);
        $0 = $zero;
        require Cwd;
        my $back = Cwd::getcwd();
        chdir $cwd if $cwd;
        my $got = QEV::SetupProgname::set_progname();
        chdir $back;
        is $got, $expected, $name;
        is $ENV{QEV_PROGNAME}, $expected // $env->{QEV_PROGNAME}, '... QEV_PROGNAME';
    }
};

subtest 'set_qev_temp_env: taken over when set' => sub {
    local %ENV = %ENV;
    fresh_env(QEV_TEMP => "/some/dir\nsecond line");
    is QEV::SetupTemp::set_qev_temp_env(), '/some/dir', 'its first line';
    is $QEV::SetupTemp::QEVTemp, '/some/dir', '$QEV::SetupTemp::QEVTemp';
};

subtest 'set_qev_temp_env: chosen when absent' => sub {
    my $base = tempdir(CLEANUP => 1);
    my $program = "$base/prog";
    my $trailer_program = "$base/packed";
    my $slash_program = "$base/packed-slash";
    my $trailer = sub {
        my ($name) = @_;
        return $name . "\0" x (41 - length $name) . 'CACHE' . pack('N', 46) . "\nQEV.pm\n";
    };
    spew($program, 'program bytes');
    spew($trailer_program, 'loader' . $trailer->('fingerprint'));
    spew($slash_program, 'loader' . $trailer->('../../evil'));
    my $user_dir = "$base/qev-$USER";

    local %ENV = %ENV;
    my @cases = (
        ['default: "cache-" + SHA-1 of the program', { QEV_PROGNAME => $program },
         "$user_dir/cache-" . sha1_hex('program bytes'), undef],
        ['the cache name of the trailer', { QEV_PROGNAME => $trailer_program },
         "$user_dir/cache-fingerprint", undef],
        ['a trailer name with "/": SHA-1 instead', { QEV_PROGNAME => $slash_program },
         "$user_dir/cache-" . sha1_hex('loader' . $trailer->('../../evil')), undef],
        ['clean mode: "temp-" + pid', { QEV_PROGNAME => $program, QEV_CLEAN => 1 },
         "$user_dir/temp-$$", 1],
        ['QEV_CLEAN "00" asks for no clean run', { QEV_PROGNAME => $program, QEV_CLEAN => '00' },
         "$user_dir/cache-" . sha1_hex('program bytes'), '00'],
        ['a program without a file: temporary, QEV_CLEAN set', { QEV_PROGNAME => "$base/none" },
         "$user_dir/temp-$$", 1],
    );
    for my $case (@cases) {
        my ($name, $env, $expected, $clean) = @$case;
        fresh_env(%$env, QEV_TMPDIR => $base);
        is QEV::SetupTemp::set_qev_temp_env(), $expected, $name;
        is_deeply [$ENV{QEV_TEMP}, $QEV::SetupTemp::QEVTemp, $ENV{QEV_CLEAN}], [$expected, $expected, $clean],
            '... QEV_TEMP, $QEVTemp, QEV_CLEAN';
        ok -d $expected, '... created';
        unlink "$expected/qev-in-use";
        rmdir $expected;
    }
    for my $var (qw(TMPDIR TEMPDIR TEMP TMP)) {
        fresh_env(QEV_PROGNAME => $program, $var => $base);
        is QEV::SetupTemp::set_qev_temp_env(), "$user_dir/cache-" . sha1_hex('program bytes'), "base directory from $var";
    }
    is sprintf('%04o', (stat $user_dir)[2] & 07777), '0700', 'the user directory is 0700';

    fresh_env(QEV_TMPDIR => "$base/none", TMPDIR => $program, TEMPDIR => $base, QEV_PROGNAME => $program);
    is QEV::SetupTemp::set_qev_temp_env(), "$user_dir/cache-" . sha1_hex('program bytes'),
        'candidates that are no directories are passed over';
};

# Whether another process can take the lock on FILE at once.
sub lockable_by_another {
    my ($file) = @_;
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        open(my $fh, '<', $file) or POSIX::_exit(2);
        POSIX::_exit(flock($fh, Fcntl::LOCK_EX() | Fcntl::LOCK_NB()) ? 0 : 1);
    }
    waitpid $pid, 0;
    return $? >> 8 == 0 ? 1 : $? >> 8 == 1 ? 0 : undef;
}

subtest 'set_qev_temp_env: a per-process directory is held while the process lives' => sub {
    my $base = tempdir(CLEANUP => 1);
    local %ENV = %ENV;
    fresh_env(QEV_TMPDIR => $base, QEV_PROGNAME => "$base/none");
    my $dir = QEV::SetupTemp::set_qev_temp_env();
    is $dir, "$base/qev-$USER/temp-$$", 'the directory';
    is sprintf('%04o', (stat "$dir/qev-in-use")[2] & 07777), '0600', 'its lock file';
    is lockable_by_another("$dir/qev-in-use"), 0, '... locked: no other process gets it';
    close $QEV::SetupTemp::RunLock;
    is lockable_by_another("$dir/qev-in-use"), 1, '... until the process lets it go';

    # A sweep of another start that took the new directory between its
    # making and its lock: the next name, locked in turn.
    my $code = <<'END';
use strict; use warnings;
my $swept;
BEGIN {
    *CORE::GLOBAL::flock = sub {
        my $file = readlink "/proc/self/fd/" . fileno($_[0]);
        if (!$swept++ and $file =~ m{\A(.*)/(temp-[^/]*)/qev-in-use\z}) { rename "$1/$2", "$1/gone-$2" or die $! }
        return CORE::flock($_[0], $_[1]);
    };
}
use QEV::SetupTemp;
my $dir = QEV::SetupTemp::set_qev_temp_env();
print "$dir\n";
print -e "$dir/qev-in-use" && $QEV::SetupTemp::RunLock ? "held\n" : "not held\n";
END
    my $r = run_cmd(command => [$^X, "-I$FindBin::Bin/../lib", '-e', $code],
                    env => { QEV_TMPDIR => $base, QEV_PROGNAME => "$base/none", QEV_TEMP => undef });
    is $r->{exit}, 0, 'a directory swept before its lock' or diag $r->{err};
    like $r->{out}, qr{\A\Q$base/qev-$USER/temp-\E(\d+)-1\nheld\n\z}, '... gives way to "temp-<pid>-1", held';
} if -d "/proc/self/fd";

subtest 'set_qev_temp_env: an unsafe user directory is refused' => sub {
    my @cases = (
        ['open to others', sub { mkdir $_[0], 0700; chmod 0777, $_[0] }],
        ['open to the group', sub { mkdir $_[0], 0700; chmod 0750, $_[0] }],
        ['a symbolic link to a good directory', sub { mkdir "$_[0].real", 0700; symlink "$_[0].real", $_[0] }],
        ['a file', sub { spew($_[0], '') }],
    );
    if ($> == 0 && defined(my $uid = (getpwnam 'nobody')[2])) {
        push @cases, ['owned by another user', sub { mkdir $_[0], 0700; chown $uid, -1, $_[0] }];
    }
    local %ENV = %ENV;
    for my $case (@cases) {
        my ($name, $make) = @$case;
        my $base = tempdir(CLEANUP => 1);
        my $user_dir = "$base/qev-$USER";
        $make->($user_dir);
        my @before = glob "$base/* $base/*/*";
        fresh_env(QEV_TMPDIR => $base, QEV_PROGNAME => $0);
        # No other place to go to (that case has a test of its own).
        delete @ENV{qw(HOME XDG_RUNTIME_DIR)};
        is eval { QEV::SetupTemp::set_qev_temp_env(); 1 }, undef, "$name: refused";
        is $@, sprintf($QEV::SetupTemp::UNSAFE_USER_DIR, $0, $user_dir), '... with a message naming it';
        is_deeply [glob "$base/* $base/*/*"], \@before, '... writing nothing';
        ok !exists $ENV{QEV_TEMP}, '... QEV_TEMP unset';
    }
};

done_testing;
