#!/usr/bin/perl
# The no-Perl sandbox: inside it the host's perl, its library and the
# interpreter library are out of reach, while other commands run as usual
# with their arguments and statuses.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Config;
use Cwd qw(realpath);
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use QevRun qw(run_cmd $SANDBOX);

sub inside { return run_cmd(command => [@_], sandbox => 1) }

# The sandbox's own usage errors come before any check of the host.
my @usage = (
    ['no command', []],
    ['--check with a command', ['--check', 'true']],
    ['an unknown option', ['-x', 'true']],
);
for my $case (@usage) {
    my ($name, $args) = @$case;
    my $r = inside(@$args);
    is_deeply [$r->{exit}, $r->{out}], [2, ''], "$name: status 2";
    like $r->{err}, qr/\AUsage: noperl-sandbox \[--check\] COMMAND/, "$name: the usage";
}

SKIP: {
    skip 'needs root to drop to the user nobody', 6
        unless $> == 0 && defined getpwnam 'nobody';
    my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
    my $copy = tempdir(CLEANUP => 1);
    chmod 0755, $copy;
    copy($SANDBOX, "$copy/noperl-sandbox") or die "copy: $!";
    chmod 0755, "$copy/noperl-sandbox";
    my $check = run_cmd(command => ["$copy/noperl-sandbox", '--check'], as => [$uid, $gid]);
    is $check->{exit}, 77, 'without root, --check: status 77';
    like $check->{err}, qr/\Anoperl-sandbox: cannot make the sandbox here: .*root/, 'and why';
    is $check->{out}, '', 'nothing on standard output';
    my $ran = run_cmd(command => ["$copy/noperl-sandbox", 'sh', '-c', 'echo ran'], as => [$uid, $gid]);
    is $ran->{exit}, 125, 'without root, a command: status 125';
    like $ran->{err}, qr/\Anoperl-sandbox: cannot make the sandbox here: .*root/, 'and why';
    is $ran->{out}, '', 'the command does not run unprotected';
}

# Where the sandbox cannot be made, the tests below say why and skip.
my $check = inside('--check');
my $unavailable = $check->{exit} == 77 ? $check->{err} =~ s/\n\z//r : undef;
is_deeply [@$check{qw(exit out err)}], [0, '', ''], '--check: status 0, quietly'
    unless $unavailable;

# What the host has, seen from outside.
my @inc_dirs = grep { m{\A/} && -d } split /\n/,
    run_cmd(command => ['perl', '-e', 'print "$_\n" for @INC'],
            env => { PERL5LIB => undef, PERLLIB => undef, PERL5OPT => undef })->{out};
push @inc_dirs, '/etc/perl' if -d '/etc/perl';
ok scalar(@inc_dirs), 'the host perl names its library directories';
my ($libperl) = grep { -f } map { realpath("$_/$Config{libperl}") // () } split ' ', $Config{libpth};
my $strict = $INC{'strict.pm'};
ok -r $strict, "outside, $strict is readable";

subtest 'no perl inside' => sub {
    plan skip_all => $unavailable if $unavailable;
    my $r = inside('sh', '-c', 'perl -e "print 1"');
    isnt $r->{exit}, 0, 'perl -e fails';
    is $r->{out}, '', 'and prints nothing';
    $r = inside('sh', '-c', 'wc -c < /usr/bin/perl; /usr/bin/perl -e 1 && echo ran');
    is $r->{out}, "0\n", '/usr/bin/perl is empty and does not run';
    $r = inside('sh', '-c', 'cat "$1" || echo unreadable', 'sh', $strict);
    is $r->{out}, "unreadable\n", "$strict cannot be read";
    $r = inside('sh', '-c', 'for d; do ls -A "$d"; done', 'sh', @inc_dirs);
    is_deeply [$r->{exit}, $r->{out}], [0, ''], 'every library directory, /etc/perl too, is empty';
  SKIP: {
        skip "no $Config{libperl} in $Config{libpth}", 2 unless $libperl;
        ok -s $libperl, "outside, $libperl has content";
        $r = inside('stat', '-L', '-c', '%s', $libperl);
        is $r->{out}, "0\n", "inside, $libperl has size 0";
    }
};

subtest 'other commands run as usual' => sub {
    plan skip_all => $unavailable if $unavailable;
    my $r = inside('sh', '-c', 'echo hi');
    is_deeply [@$r{qw(exit out err)}], [0, "hi\n", ''], 'output and status 0';
    $r = inside('sh', '-c', 'printf "[%s]" "$@"', 'sh', 'a b', '', '*', '$HOME');
    is $r->{out}, '[a b][][*][$HOME]', 'arguments unchanged';
    $r = inside('sh', '-c', 'echo out; echo err >&2; exit 3');
    is_deeply [@$r{qw(exit out err)}], [3, "out\n", "err\n"], 'status 3 passed on, both streams';
    $r = inside('sh', '-c', 'kill -TERM $$');
    is $r->{signal}, 15, 'a command killed by a signal: the same signal';
    local $ENV{NOPERL_TEST_VALUE} = 'kept';
    $r = inside('sh', '-c', 'env');
    like $r->{out}, qr/^NOPERL_TEST_VALUE=kept$/m, 'the environment passes in';
    unlike $r->{out}, qr/^QEV_NOPERL/m, 'and the sandbox adds nothing to it';
};

subtest 'the host is left as it was' => sub {
    plan skip_all => $unavailable if $unavailable;
    is run_cmd(command => ['perl', '-e', 'print 7*6'])->{out}, '42', 'perl runs outside';
    open(my $fh, '<', '/proc/self/mountinfo') or die "mountinfo: $!";
    my @ours = grep { /\bnoperl\b/ } <$fh>;
    is scalar(@ours), 0, 'no mount of the sandbox outside it';
};

done_testing;
