#!/usr/bin/perl
# What a run of qevl leaves in the shared temporary directory: the default
# mode keeps a per-build directory that later runs use without writing, the
# clean mode leaves nothing; no writable base directory, and a user
# directory that is not safe, stop the start.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw($LIB $USER product scratch run seen write_file make_zip entries tree leftovers
                install_frontend);
use QevRun qw(run_cmd);

my $qevl = product('qevl');

# Prints the private directory and whether it is there.
my $SHOW = <<'END';
print "TEMP=<$ENV{QEV_TEMP}>\n";
print 'DIR=<', (-d $ENV{QEV_TEMP} ? 'yes' : 'no'), ">\n";
print 'GREET=<', Greet::hello(), ">\n" if eval { require Greet };
END

# The program a case runs, written into $t: a script or an archive whose
# entry script shows the same and uses a module of its own.
sub program {
    my ($t, $kind, $tail) = @_;
    if ($kind eq 'script') {
        write_file("$t/show.pl", $SHOW . $tail);
        return 'show.pl';
    }
    make_zip("$t/app.qev", 'script/main.pl' => $SHOW . $tail,
             'lib/Greet.pm' => "package Greet;\nsub hello { 'hello' }\n1;\n");
    return 'app.qev';
}

for my $kind ('archive', 'script') {
    subtest "default mode, $kind: a second run writes nothing" => sub {
        my $t = scratch();
        my @command = ($qevl, program($t, $kind, ''), 'a');
        my $first = run(command => \@command, tmp => $t);
        is $first->{exit}, 0, 'first run: status 0' or diag $first->{err};
        my ($temp) = @{ seen($first->{out}, 'TEMP') };
        like $temp // '', qr{\A\Q$t/qev-$USER/cache-\E[0-9a-f]{40}\z}, 'a per-build directory';
        is_deeply leftovers("$t/qev-$USER"), [], 'no temporary name left behind';
        if ($kind eq 'archive') {
            is_deeply seen($first->{out}, 'GREET'), ['hello'], 'the module was found';
            is scalar(() = glob("$temp/inc-*/lib/Greet.pm")), 1, 'the archive was unpacked into its extraction';
        }
        my $before = tree("$t/qev-$USER");
        my $second = run(command => \@command, tmp => $t);
        is $second->{exit}, 0, 'second run: status 0' or diag $second->{err};
        is $second->{out}, $first->{out}, 'the same output';
        is_deeply tree("$t/qev-$USER"), $before, 'names, sizes, modification times and inodes unchanged';
    };
}

# Clean mode: the per-process directory exists during the run and nothing
# is left below the user directory afterwards, nor beside it, whatever way
# the run ends.
my @clean_cases = (
    { kind => 'script', end => 'a normal end', tail => '', status => 0, err => '' },
    { kind => 'script', end => 'a die', tail => "\$! = 0;\ndie \"boom\\n\";\n",
      status => 255, err => "boom\n" },
    { kind => 'archive', end => 'a normal end', tail => '', status => 0, err => '' },
    { kind => 'archive', end => 'a die', tail => "\$! = 0;\ndie \"boom\\n\";\n",
      status => 255, err => "boom\n" },
    { kind => 'archive', end => 'exit 3', tail => "exit 3;\n", status => 3, err => '' },
);
for my $case (@clean_cases) {
    subtest "clean mode, $case->{kind}, $case->{end}: nothing is left" => sub {
        my $t = scratch();
        my $name = program($t, $case->{kind}, $case->{tail});
        my $r = run(command => [$qevl, $name], tmp => $t, env => { QEV_GLOBAL_CLEAN => 1 });
        is $r->{exit}, $case->{status}, "status $case->{status}";
        is $r->{err}, $case->{err}, 'standard error';
        like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/qev-$USER/temp-\E\d+\z},
            'a per-process directory';
        is_deeply seen($r->{out}, 'DIR'), ['yes'], 'it existed during the run';
        is entries("$t/qev-$USER"), '', 'the user directory is empty';
        is entries($t), join(' ', sort $name, "qev-$USER"), 'nothing beside it';
    };
}

subtest 'no writable base directory: the start fails' => sub {
    # TMPDIR names a directory on a read-only mount of /tmp, which also
    # holds the working directory: no candidate is writable, even for root.
    # Needs a mount namespace of its own.
    my $ns = run_cmd(command => ['unshare', '-m', 'true'])->{exit} == 0 ? ['unshare', '-m']
           : run_cmd(command => ['unshare', '-rm', 'true'])->{exit} == 0 ? ['unshare', '-rm']
           : undef;
    plan skip_all => 'no mount namespace available (unshare -m is not permitted here)' unless $ns;
    my $t = scratch('/tmp');
    write_file("$t/hi.pl", "print \"hi\\n\";\n");
    my $mount = 'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && cd "$1" && shift && exec "$@"';
    my $r = run(command => [@$ns, 'sh', '-c', $mount, 'sh', $t, $qevl, 'hi.pl'], tmp => $t);
    is $r->{exit}, 255, 'status 255';
    is $r->{out}, '', 'the script did not run';
    is entries($t), 'hi.pl', 'nothing was made';
    like $r->{err}, qr{\A\Q$qevl\E: no writable directory for the private cache \(tried QEV_TMPDIR, TMPDIR, TEMPDIR, TEMP, TMP, /tmp and the current directory\)\n\z},
        'a message on standard error names what was tried';
};

# The bootstrap's own check of its user directory. The launcher refuses an
# unsafe one before the bootstrap runs, so the front-end is started
# directly and handed an empty QEV_TEMP, which makes the bootstrap choose
# for itself: in "qev-" plus the login name of the effective user, which
# the case makes unsafe.
my $login = (getpwuid $>)[0] // '';
$login =~ s/\W/_/g;
my @hostile_cases = (
    { name => 'a sound directory (the control)', make => sub { mkdir $_[0], 0700 }, ok => 1 },
    { name => 'a symbolic link to a sound directory',
      make => sub { mkdir $_[1], 0700; symlink $_[1], $_[0] or die $! } },
    { name => 'owned by another user', root => 1,
      make => sub { mkdir $_[0], 0700; chown 65534, 65534, $_[0] or die $! } },
    { name => 'mode 0777', make => sub { mkdir $_[0]; chmod 0777, $_[0] } },
    { name => 'open to its group', make => sub { mkdir $_[0]; chmod 0750, $_[0] } },
);
for my $case (@hostile_cases) {
    subtest "the bootstrap's user directory: $case->{name}" => sub {
        plan skip_all => 'the effective user has no login name' if $login eq '';
        plan skip_all => "the login name is \"$USER\" itself" if $login eq $USER;
        plan skip_all => 'needs root to give a directory away' if $case->{root} && $> != 0;
        my $fe = install_frontend();
        my $t = scratch();
        my ($dir, $elsewhere) = ("$t/qev-$login", "$t/elsewhere");
        $case->{make}->($dir, $elsewhere);
        write_file("$t/hi.pl", "print \"hi\\n\";\n");
        my $r = run(command => [$fe, "-I$LIB", 'hi.pl'], tmp => $t, env => { QEV_GLOBAL_TEMP => '' });
        if ($case->{ok}) {
            is $r->{exit}, 0, 'status 0' or diag $r->{err};
            is $r->{out}, "hi\n", 'the script ran';
            isnt entries($dir), '', 'the bootstrap made its directory there';
            return;
        }
        ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
        like $r->{err}, qr/\Aqev\.pl: refusing unsafe user directory \Q$dir\E \(.*\)\n\z/,
            'the message names the directory';
        is $r->{out}, '', 'the script did not run';
        is entries(-l $dir ? $elsewhere : $dir), '', 'nothing was written into it';
    };
}

done_testing;
