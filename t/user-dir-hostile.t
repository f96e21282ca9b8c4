#!/usr/bin/perl
# Directories that another account prepared against us. A base directory
# that others may write without the sticky bit is passed over; a user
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
use QevlTest qw($LIB $USER product scratch run seen write_file entries install_frontend);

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
