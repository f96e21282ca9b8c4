#!/usr/bin/perl
# A clean run keeps its module copies in its own private directory: it needs
# no other writable place. Each run happens in a mount namespace of its own
# where /tmp is read-only and TMPDIR is unset; the private directory lies in
# the base directory that is left (the working directory, or QEV_TMPDIR
# while the working directory is read-only too).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw(product_or_skip isolated_work make_app user_dir listing);
use QevRun qw(run_cmd);

plan skip_all => 'needs root for a mount namespace' if $> != 0;
plan skip_all => 'unshare -m is not available here'
    if run_cmd(command => ['unshare', '-m', '--propagation', 'private', 'true'])->{exit} != 0;

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my $program = "$work/program";
my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$program", make_app("$work/app.qev")], dir => $work);
is $r->{exit}, 0, 'packed' or diag $r->{err};

# Runs the program in clean mode in a namespace: the directories of `rw`
# stay writable, /tmp becomes read-only, and so do the directories of `ro`.
sub run_without_tmp {
    my (%o) = @_;
    my $script = join "\n", 'set -e',
        (map { qq{mount --bind "$_" "$_"} } @{ $o{rw} }),
        'mount --rbind /tmp /tmp', 'mount -o remount,bind,ro /tmp',
        (map { qq{mount --bind "$_" "$_"; mount -o remount,bind,ro "$_"} } @{ $o{ro} }),
        'touch /tmp/.qev-writable 2>/dev/null && { echo "/tmp is still writable" >&2; exit 125; }',
        'exec "$@"';
    return run_cmd(command => ['unshare', '-m', '--propagation', 'private', 'sh', '-c', $script, 'sh', $program, 'arg'],
                              dir => $o{cwd}, env => { TMPDIR => undef, QEV_GLOBAL_CLEAN => 1, %{ $o{env} // {} } });
}

my @cases = (
    { name => 'the working directory as base', base => 'cwd', rw => ['cwd'] },
    { name => 'QEV_TMPDIR as base, the working directory read-only',
      base => 'qt', rw => ['qt'], ro => ['cwd'], env => { QEV_TMPDIR => 'qt' } },
);
my $serial = 0;
for my $case (@cases) {
    my $dir = "$work/case" . ++$serial;
    my %path = map { ($_ => "$dir/$_") } qw(cwd qt);
    mkdir $dir or die $!;
    mkdir $_, 0700 or die $! for values %path;
    my %env = map { ($_ => $path{ $case->{env}{$_} }) } keys %{ $case->{env} // {} };
    my $r = run_without_tmp(cwd => $path{cwd}, rw => [@path{ @{ $case->{rw} } }],
                            ro => [@path{ @{ $case->{ro} // [] } }], env => \%env);
    my $user_dir = user_dir($path{ $case->{base} });
    my ($temp) = $r->{out} =~ /^temp=(.*)$/m;
    $temp //= '';
    $temp =~ s{\A\./}{$path{cwd}/};
    is_deeply [$r->{exit}, $r->{err}], [3, ''], "$case->{name}: the application's status, nothing on standard error";
    like $r->{out}, qr/^hello from the archive \[arg\]$/m, "$case->{name}: the archive's module loaded";
    like $temp, qr{\A\Q$user_dir\E/temp-\d+\z}, "$case->{name}: a directory of its process in the base";
    is listing($user_dir), '', "$case->{name}: removed at the end";
}

done_testing;
