#!/usr/bin/perl
# Directories that another account prepared against us. A base directory
# that others may write without the sticky bit, or below one, is passed
# over; QEV_GLOBAL_TEMP in such a place is refused; a user
# directory that someone else made (or opened) is not used, and the start
# goes on in a place that no other account can make for us, saying so in
# one line; a USER that names another account does not name our directory.
# The launcher (qevl), the bootstrap choosing for itself (the front-end
# started directly) and QEV::SetupTemp follow the same rules.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw($TOP $LIB $USER product scratch run seen read_file write_file entries install_frontend);

my $qevl = product('qevl');
my $fe   = install_frontend();
my $login = (getpwuid $>)[0] // '';
$login =~ s/\W/_/g;
plan skip_all => 'the effective user has no login name' if $login eq '';

my $SHOW = "print \"TEMP=<\$ENV{QEV_TEMP}>\\n\";\n";

# The two ways in: the launcher works in "qev-" plus USER; the bootstrap
# chooses for itself, in "qev-" plus the login name, when it is handed an
# empty QEV_TEMP (a front-end started directly otherwise takes its own
# native choice, as from a launcher).
my @starts = (
    { name => 'launcher',  command => sub { [$qevl, 'show.pl'] },         user => $USER,
      prog => $qevl, env => {} },
    { name => 'bootstrap', command => sub { [$fe, "-I$LIB", 'show.pl'] }, user => $login,
      prog => 'qev.pl', env => { QEV_GLOBAL_TEMP => '' } },
);

for my $start (@starts) {
    subtest "$start->{name}: a base directory open to all without the sticky bit is passed over" => sub {
        plan skip_all => "the login name is \"$USER\" itself" if $start->{user} eq $USER && $start->{name} eq 'bootstrap';
        my $t = scratch();
        mkdir "$t/$_" or die $! for 'open', 'good';
        chmod 0777, "$t/open";
        write_file("$t/show.pl", $SHOW);
        my $r = run(command => $start->{command}->(), tmp => $t,
                    env => { TMPDIR => "$t/open", TEMP => "$t/good", %{ $start->{env} } });
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/good/qev-$start->{user}/\E}, 'the next candidate holds it';
        is entries("$t/open"), '', 'nothing was made in the open one';
        is $r->{err}, '', 'nothing said';
    };
}

my $nobody = getpwnam 'nobody';
my @blocks = (
    { name => 'open to all', make => sub { mkdir $_[0]; chmod 0777, $_[0] } },
    { name => 'owned by another account', root => 1,
      make => sub { mkdir $_[0], 0700; chown $nobody, $nobody, $_[0] or die $! } },
);
my @fallbacks = (
    { name => 'the home cache folder', env => sub { (HOME => "$_[0]/home") },
      used => sub { "$_[0]/home/.cache/qev-$_[1]" } },
    { name => 'the runtime directory first',
      env  => sub { (HOME => "$_[0]/home", XDG_RUNTIME_DIR => "$_[0]/run") },
      used => sub { "$_[0]/run/qev-$_[1]" } },
);
for my $start (@starts) {
    for my $block (@blocks) {
        for my $fallback (@fallbacks) {
            subtest "$start->{name}: a user directory $block->{name}: $fallback->{name} instead" => sub {
                plan skip_all => 'needs root and the account "nobody" to give a directory away'
                    if $block->{root} && ($> != 0 || !defined $nobody);
                plan skip_all => "the login name is \"$USER\" itself" if $start->{user} eq $USER && $start->{name} eq 'bootstrap';
                my $t = scratch();
                mkdir "$t/$_", 0700 or die $! for 'home', 'run';
                my $blocked = "$t/qev-$start->{user}";
                $block->{make}->($blocked);
                write_file("$t/show.pl", $SHOW);
                my $r = run(command => $start->{command}->(), tmp => $t, env => { $fallback->{env}->($t), %{ $start->{env} } });
                my $used = $fallback->{used}->($t, $start->{user});
                is $r->{exit}, 0, 'status 0: the user is not stopped' or diag $r->{err};
                like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$used/\E}, 'the fallback holds the private directory';
                like $r->{err}, qr{\A\Q$start->{prog}\E: not using user directory \Q$blocked\E \([^\n]*\); using \Q$used\E\n\z},
                    'one line says so';
                is entries($blocked), '', 'nothing was written into the blocked one';
                is sprintf('%04o', (stat $used)[2] & 07777), '0700', 'the fallback is closed to others';
            };
        }
    }
}

subtest 'a front-end started directly chooses once: one user directory, one fallback line' => sub {
    my $t = scratch();
    mkdir "$t/home", 0700 or die $!;
    write_file("$t/show.pl", $SHOW);
    my $r = run(command => [$fe, "-I$LIB", 'show.pl'], tmp => $t, env => { USER => 'no-such-account' });
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    my @users = grep { /\Aqev-/ } split / /, entries($t);
    is "@users", 'qev-no_such_account', 'the native choice is the only one';
    like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/qev-no_such_account/cache-\E}, 'and the bootstrap takes it';

    my $blocked = "$t/qev-$USER";
    mkdir $blocked; chmod 0777, $blocked;
    $r = run(command => [$fe, "-I$LIB", 'show.pl'], tmp => $t, env => { HOME => "$t/home" });
    is $r->{exit}, 0, 'status 0 with the user directory blocked' or diag $r->{err};
    my @lines = split /\n/, $r->{err};
    is scalar(@lines), 1, 'the fallback is said once' or diag $r->{err};
    like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/home/.cache/qev-$USER/\E}, 'the fallback is used';
};

subtest 'launcher: USER naming another account names no directory' => sub {
    my @other = getpwnam 'nobody';
    plan skip_all => 'no account "nobody" apart from ours' unless @other && $other[2] != $>;
    my $t = scratch();
    write_file("$t/show.pl", $SHOW);
    my $r = run(command => [$qevl, 'show.pl'], tmp => $t, env => { USER => 'nobody' });
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/qev-$login/\E}, 'the login name names it';
    ok !-e "$t/qev-nobody", 'nothing was made for the other account';
};

# The whole path of a base directory counts, not its last part: every
# directory from "/" down to it must be owned by root or by us and closed to
# others unless sticky, and the user directory is made in its real path. The
# bootstrap choosing for itself (from the front-end, and under a plain
# perl) and QEV::SetupTemp alike.
my @choosers = (
    { name => 'bootstrap', command => sub { [$fe, "-I$LIB", 'show.pl'] }, env => { QEV_GLOBAL_TEMP => '' } },
    { name => 'plain perl', command => sub { [$^X, "-I$LIB", "$TOP/loader/qev.pl", 'show.pl'] }, env => {} },
    { name => 'QEV::SetupTemp',
      command => sub { [$^X, "-I$LIB", '-MQEV::SetupTemp', '-e', 'QEV::SetupTemp::set_qev_temp_env(); ' . $SHOW] },
      env => { QEV_PROGNAME => 'show.pl' } },
);
my @bases = (
    { name => 'ours, in a directory open to all without the sticky bit', tmpdir => 'open/mine', used => 'good',
      make => sub { mkdir "$_[0]/open"; chmod 0777, "$_[0]/open"; mkdir "$_[0]/open/mine", 0700 } },
    { name => 'a link to such a directory', tmpdir => 'link', used => 'good',
      make => sub { mkdir "$_[0]/open"; chmod 0777, "$_[0]/open"; mkdir "$_[0]/open/mine", 0700;
                    symlink "$_[0]/open/mine", "$_[0]/link" } },
    { name => 'ours, in a sticky directory open to all', tmpdir => 'sticky/mine', used => 'sticky/mine',
      make => sub { mkdir "$_[0]/sticky"; chmod 01777, "$_[0]/sticky"; mkdir "$_[0]/sticky/mine", 0700 } },
    { name => 'a link to a closed directory: its real path', tmpdir => 'link', used => 'real',
      make => sub { mkdir "$_[0]/real", 0700; symlink "$_[0]/real", "$_[0]/link" } },
    { name => 'a path through ".." out of an open directory', tmpdir => 'open/../real', used => 'real',
      make => sub { mkdir "$_[0]/open"; chmod 0777, "$_[0]/open"; mkdir "$_[0]/real", 0700 } },
);
for my $chooser (@choosers) {
    for my $base (@bases) {
        subtest "$chooser->{name}: a base directory $base->{name}" => sub {
            my $t = scratch();
            mkdir "$t/good" or die $!;
            $base->{make}->($t);
            write_file("$t/show.pl", $SHOW);
            my $r = run(command => $chooser->{command}->(), tmp => $t,
                        env => { TMPDIR => "$t/$base->{tmpdir}", TEMP => "$t/good", %{ $chooser->{env} } });
            is $r->{exit}, 0, 'status 0' or diag $r->{err};
            like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/$base->{used}/qev-$login/\E},
                "the user directory is made in $base->{used}";
            is entries("$t/open/mine"), '', 'nothing was made in the passed-over one' if -d "$t/open/mine";
            is $r->{err}, '', 'nothing said';
        };
    }
}

# QEV_GLOBAL_TEMP, the user's fixed private directory, taken by a start that
# no launcher prepared: every directory above it must pass the rule of a base
# directory, and the directory itself be ours and closed to others (a real
# directory, not a link); else the start is refused in one line.
my $REFUSED = "qev.pl: refusing QEV_GLOBAL_TEMP directory %s (it and every directory above it "
            . "must be owned by you or root and closed to others)\n";
my @globals = (
    { name => 'below a directory open to all', dir => 'open/priv',
      make => sub { mkdir "$_[0]/open"; chmod 0777, "$_[0]/open"; mkdir "$_[0]/open/priv", 0700 } },
    { name => 'below a link to a directory open to all', dir => 'olink/priv',
      make => sub { mkdir "$_[0]/open"; chmod 0777, "$_[0]/open"; mkdir "$_[0]/open/priv", 0700;
                    symlink "$_[0]/open", "$_[0]/olink" } },
    { name => 'open to others', dir => 'good/priv', make => sub { mkdir "$_[0]/good/priv"; chmod 0757, "$_[0]/good/priv" } },
    { name => 'open to the group', dir => 'good/priv', make => sub { mkdir "$_[0]/good/priv"; chmod 0770, "$_[0]/good/priv" } },
    { name => 'a link to a closed directory', dir => 'good/priv',
      make => sub { mkdir "$_[0]/good/real", 0700; symlink "$_[0]/good/real", "$_[0]/good/priv" } },
    { name => 'a file', dir => 'good/priv', make => sub { write_file("$_[0]/good/priv", '') } },
    { name => 'owned by another account', dir => 'good/priv', root => 1,
      make => sub { mkdir "$_[0]/good/priv", 0700; chown $nobody, $nobody, "$_[0]/good/priv" or die $! } },
    { name => 'not there yet: taken', dir => 'good/new', temp => 'good/new', make => sub { } },
    { name => 'ours, readable by others: taken', dir => 'good/priv', temp => 'good/priv',
      make => sub { mkdir "$_[0]/good/priv", 0755 } },
    { name => 'reached through a link: taken at its real path', dir => 'glink/priv', temp => 'good/priv',
      make => sub { mkdir "$_[0]/good/priv", 0700; symlink "$_[0]/good", "$_[0]/glink" } },
);
for my $case (@globals) {
    subtest "plain perl: QEV_GLOBAL_TEMP $case->{name}" => sub {
        plan skip_all => 'needs root and the account "nobody" to give a directory away'
            if $case->{root} && ($> != 0 || !defined $nobody);
        my $t = scratch();
        mkdir "$t/good", 0700 or die $!;
        $case->{make}->($t);
        write_file("$t/show.pl", $SHOW);
        my $r = run(command => [$^X, "-I$LIB", "$TOP/loader/qev.pl", 'show.pl'], tmp => $t,
                    env => { QEV_GLOBAL_TEMP => "$t/$case->{dir}" });
        if (defined $case->{temp}) {
            is_deeply [$r->{exit}, $r->{err}], [0, ''], 'status 0, nothing said';
            is_deeply seen($r->{out}, 'TEMP'), ["$t/$case->{temp}"], 'it is the private directory';
        }
        else {
            is $r->{exit}, 255, 'status 255';
            is $r->{err}, sprintf($REFUSED, "$t/$case->{dir}"), 'one line names it';
            is $r->{out}, '', 'nothing ran';
        }
    };
}

# The native choice follows the same rules: the launcher, and a front-end
# started directly that chooses for itself or is given QEV_GLOBAL_TEMP.
my @native = (
    { name => 'launcher',  command => sub { [$qevl, 'show.pl'] },         prog => $qevl },
    { name => 'front-end', command => sub { [$fe, "-I$LIB", 'show.pl'] }, prog => $fe },
);
for my $start (@native) {
    for my $base (@bases) {
        subtest "$start->{name}: a base directory $base->{name}" => sub {
            my $t = scratch();
            mkdir "$t/good" or die $!;
            $base->{make}->($t);
            write_file("$t/show.pl", $SHOW);
            my $r = run(command => $start->{command}->(), tmp => $t,
                        env => { TMPDIR => "$t/$base->{tmpdir}", TEMP => "$t/good" });
            is $r->{exit}, 0, 'status 0' or diag $r->{err};
            like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/$base->{used}/qev-$USER/\E},
                "the user directory is made in $base->{used}";
            is entries("$t/open/mine"), '', 'nothing was made in the passed-over one' if -d "$t/open/mine";
            is $r->{err}, '', 'nothing said';
        };
    }
    for my $case (@globals) {
        subtest "$start->{name}: QEV_GLOBAL_TEMP $case->{name}" => sub {
            plan skip_all => 'needs root and the account "nobody" to give a directory away'
                if $case->{root} && ($> != 0 || !defined $nobody);
            my $t = scratch();
            mkdir "$t/good", 0700 or die $!;
            $case->{make}->($t);
            write_file("$t/show.pl", $SHOW);
            my $r = run(command => $start->{command}->(), tmp => $t, env => { QEV_GLOBAL_TEMP => "$t/$case->{dir}" });
            if (defined $case->{temp}) {
                is_deeply [$r->{exit}, $r->{err}], [0, ''], 'status 0, nothing said';
                is_deeply seen($r->{out}, 'TEMP'), ["$t/$case->{temp}"], 'it is the private directory';
            }
            else {
                is $r->{exit}, 255, 'status 255';
                is $r->{err}, sprintf($REFUSED =~ s/\Aqev\.pl:/%s:/r, $start->{prog}, "$t/$case->{dir}"),
                    'one line names it';
                is $r->{out}, '', 'nothing ran';
                is entries("$t/good/priv"), '', 'nothing was made in it' if -d "$t/good/priv" && !-l "$t/good/priv";
            }
        };
    }
}

# A cache name (in the trailer at the end of the program file) holding a
# control character is damage: a line break would send the native start and
# the bootstrap, which reads lines, to different directories. Refused before
# anything is made for it, by the launcher and by a front-end started
# directly.
for my $start (@native) {
    subtest "$start->{name}: a cache name holding a line break is damage" => sub {
        my $t = scratch();
        # (The front-end finds its libraries beside itself.)
        my $named = $start->{name} eq 'front-end' ? "$fe-named" : "$t/named";
        my $name = "build\nother";
        write_file($named, read_file($start->{prog}) . $name . ("\0" x (41 - length $name)) . 'CACHE'
                           . pack('N', 46) . "\nQEV.pm\n", 0755);
        write_file("$t/show.pl", $SHOW);
        my @command = @{ $start->{command}->() };
        $command[0] = $named;
        my $r = run(command => \@command, tmp => $t);
        is $r->{exit}, 255, 'status 255';
        is $r->{err}, "$named: this program file is damaged (its cache name holds a control character); "
                    . "build or download it again\n", 'the damage line';
        is $r->{out}, '', 'nothing ran';
        is entries("$t/qev-$USER"), '', 'nothing was made for it';
        unlink "$fe-named";
    };
}

# QEV::SetupTemp chooses for itself when QEV_TEMP is not set.
unshift @INC, $LIB;
require QEV::SetupTemp;
no warnings 'once';
subtest 'QEV::SetupTemp: the same rules' => sub {
    my $t = scratch();
    mkdir "$t/$_" or die $! for 'open', 'good', 'home';
    chmod 0777, "$t/open";
    write_file("$t/prog", 'program');
    local %ENV = (PATH => $ENV{PATH}, QEV_PROGNAME => "$t/prog", TMPDIR => "$t/open", TEMP => "$t/good",
                  HOME => "$t/home");
    my $name = (getpwuid $>)[0] =~ s/[^A-Za-z0-9_]/_/gr;
    like QEV::SetupTemp::set_qev_temp_env(), qr{\A\Q$t/good/qev-$name/cache-\E}, 'the open base directory is passed over';
    is entries("$t/open"), '', '... nothing made there';

    delete $ENV{QEV_TEMP};
    my $blocked = "$t/good/qev-$name";
    chmod 0755, $blocked;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    like QEV::SetupTemp::set_qev_temp_env(), qr{\A\Q$t/home/.cache/qev-$name/cache-\E}, 'a blocked user directory: the fallback';
    is_deeply \@warnings, [sprintf($QEV::SetupTemp::USER_DIR_FALLBACK, $0, $blocked, "$t/home/.cache/qev-$name")],
        '... with one line';

    delete @ENV{qw(QEV_TEMP HOME)};
    is eval { QEV::SetupTemp::set_qev_temp_env(); 1 }, undef, 'nowhere else: refused';
    is $@, sprintf($QEV::SetupTemp::UNSAFE_USER_DIR, $0, $blocked), '... naming the directory';
};

done_testing;
