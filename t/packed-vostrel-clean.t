#!/usr/bin/perl
# A vostrel packed with --clean keeps nothing of a run: after every kind
# of ending, the user directory under TMPDIR is empty and nothing else is
# there.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use VostrelTest qw($TOP $VOSTREL $BUILD_DIR entry map_of game write_file read_file
                   files_in);
use QevRun qw(run_cmd);

my $QEVL = "$BUILD_DIR/qevl";
plan skip_all => "no self-contained loader $QEVL (build the qevl target)" unless -f $QEVL;

my $bin = tempdir(CLEANUP => 1);
my $program = "$bin/vostrel-clean";
my $packed = run_cmd(dir => $TOP,
    command => [$^X, "$TOP/tools/qevc", '--clean', '--script-member-name', '--qevl', $QEVL, '-o', $program, $VOSTREL]);
is $packed->{exit}, 0, 'packed with --clean' or diag $packed->{err};
ok -x $program, 'the program is there' or BAIL_OUT('no program to test');

my $volume = entry(0x0101, 'data') . entry(0x0202);
my $REFUSAL = "Specified file to write to (out.map) already exists!  Aborting.\n";
my @cases = (
    { name => 'a rebuild', args => ['out.map'], exit => 0,
      out => "Processing resource.001\nCreating new map file (out.map) \n",
      after => sub { is read_file("$_[0]/out.map"), map_of([0x0101, 1, 0], [0x0202, 1, 12]),
                        'the map is written' } },
    { name => 'the map exists: refused', args => ['out.map'], exit => 2, out => $REFUSAL,
      setup => sub { write_file("$_[0]/out.map", 'keep') } },
    { name => 'no argument: usage', args => [], exit => 1,
      out => "Usage: vostrel.pl %1\n  %1: output map file name\n" },
    { name => 'a volume cannot be read: error', args => ['out.map'],
      out => "Processing resource.001\n",
      setup => sub { unlink "$_[0]/resource.001"; mkdir "$_[0]/resource.001" },
      err => qr/\Acould not open resource\.001: Is a directory at script\/vostrel\.pl line \d+\.\n\z/ },
    { name => 'the map cannot be created: error', args => ['no/such/out.map'],
      out => "Processing resource.001\nCreating new map file (no/such/out.map) \n",
      err => qr/\Acould not create no\/such\/out\.map: No such file or directory at script\/vostrel\.pl line \d+\.\n\z/ },
    { name => 'reuse refused', args => ['--qev-options', '--reuse', 'x'], exit => 1, out => '',
      err => qr/\AExecutable was created without the --reusable option\. See 'perldoc qevc'\.\n\z/ },
);

for my $case (@cases) {
    subtest $case->{name} => sub {
        my $tmpdir = tempdir(CLEANUP => 1);
        my $dir = game('resource.001' => $volume);
        $case->{setup}->($dir) if $case->{setup};
        my $r = run_cmd(command => [$program, @{ $case->{args} }], dir => $dir,
            env => { TMPDIR => $tmpdir, QEV_TMPDIR => undef, USER => 'cleantest' });
        is $r->{out}, $case->{out}, 'standard output';
        like $r->{err}, $case->{err} // qr/\A\z/, 'standard error';
        if (defined $case->{exit}) {
            is $r->{exit}, $case->{exit}, "status $case->{exit}";
        } else {
            isnt $r->{exit}, 0, 'status not 0';
        }
        is $r->{signal}, 0, 'not killed by a signal';
        is files_in($tmpdir), 'qev-cleantest', 'TMPDIR holds the user directory only';
        is files_in("$tmpdir/qev-cleantest"), '', 'and the user directory is empty';
        $case->{after}->($dir) if $case->{after};
    };
}

done_testing;
