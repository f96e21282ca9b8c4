#!/usr/bin/perl
# What the rebuilder does when it cannot or must not do its job: every
# error a user can meet, and that none of them leaves a map file behind.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use IO::Socket::UNIX;
use POSIX qw(mkfifo);
use Time::HiRes qw(sleep time);
use VostrelTest qw(entry game write_file read_file sparse_volume chain_to
                   run spawn finish nobody_available files_in);

# An error of the rebuilder ends with the interpreter's location suffix,
# which names the script's file, or in a packed program its member.
sub died_like {
    my ($r, $message, $name) = @_;
    like $r->{err}, qr/\A$message at \Q$r->{where}\E line \d+\.\n\z/, $name;
}
my $REFUSAL = "Specified file to write to (out.map) already exists!  Aborting.\n";
my $USAGE   = "Usage: vostrel.pl %1\n  %1: output map file name\n";
my $HELP    = $USAGE . "Rebuilds the resource map of an SCI0 game from its resource volumes.\n"
            . "Run it in the game's directory: every resource.NNN there (in any letter case)\n"
            . "is read, and the new map is written to the named file, which must not exist.\n";

# Volumes that are not regular files; each is refused before it is opened
# for reading, so that nothing blocks (a named pipe would wait for a writer
# forever) and nothing endless is read (/dev/zero), with status 2 whatever
# system error number the calls before left behind.
sub fifo { mkfifo($_[0], 0600) or die "mkfifo $_[0]: $!" }
my @not_regular = (
    { what => 'a named pipe', kind => 'a named pipe', make => \&fifo },
    { what => 'a symbolic link to a named pipe', kind => 'a named pipe',
      make => sub { fifo("$_[0].fifo"); symlink "$_[0].fifo", $_[0] or die "symlink: $!" } },
    { what => 'a symbolic link to /dev/zero', kind => 'a character device',
      make => sub { symlink '/dev/zero', $_[0] or die "symlink: $!" } },
    { what => 'a symbolic link to /dev/null', kind => 'a character device',
      make => sub { symlink '/dev/null', $_[0] or die "symlink: $!" } },
    { what => 'a socket', kind => 'a socket',
      make => sub { IO::Socket::UNIX->new(Local => $_[0], Listen => 1) or die "socket: $!" } },
);

my @cases = (
    { name => 'no argument',
      args => [], exit => 1, err => qr/\A\z/, out => $USAGE },
    (map { +{ name => "$_: the usage and what the program does",
              args => [$_, 'out.map'], exit => 0, err => qr/\A\z/, out => $HELP } }
         '--help', '-h'),
    (map { +{ name => "an unknown option $_->[0]",
              args => [$_->[0]], exit => 1, out => '',
              err => qr/\Avostrel\.pl: unknown option \Q$_->[1]\E; a map whose name begins with "-" is given as \.\/\Q$_->[1]\E\n\z/ } }
         ['-x', '-x'], ['--out=a.map', '--out=a.map']),
    { name => 'the target exists as a file',
      setup => sub { write_file("$_[0]/out.map", 'keep') },
      exit => 2, out => $REFUSAL, err => qr/\A\z/,
      after => sub { is read_file("$_[0]/out.map"), 'keep', 'the file is unchanged' } },
    { name => 'the target exists as a directory',
      setup => sub { mkdir "$_[0]/out.map" },
      exit => 2, out => $REFUSAL, err => qr/\A\z/ },
    { name => 'the target is a dangling symbolic link',
      setup => sub { symlink 'nowhere', "$_[0]/out.map" },
      exit => 2, out => $REFUSAL, err => qr/\A\z/,
      after => sub { is readlink("$_[0]/out.map"), 'nowhere', 'the link is unchanged' } },
    { name => 'a directory named like a volume',
      setup => sub { mkdir "$_[0]/resource.002" },
      out => "Processing resource.001\nProcessing resource.002\n",
      died => qr/could not open resource\.002: Is a directory/, exit => 2 },
    (map { my $v = $_; +{
        name => "a volume that is $v->{what}",
        setup => sub { $v->{make}->("$_[0]/resource.002") },
        out => "Processing resource.001\nProcessing resource.002\n",
        died => qr/could not open resource\.002: not a regular file but \Q$v->{kind}\E/, exit => 2 } }
     @not_regular),
    { name => 'a volume that is a symbolic link to a directory',
      setup => sub { symlink '/', "$_[0]/resource.002" },
      out => "Processing resource.001\nProcessing resource.002\n",
      died => qr/could not open resource\.002: Is a directory/, exit => 2 },
    { name => 'the first volume a directory',
      setup => sub { unlink "$_[0]/resource.001"; mkdir "$_[0]/resource.001" },
      out => "Processing resource.001\n",
      died => qr/could not open resource\.001: Is a directory/, exit => 2 },
    { name => 'a volume that is a dangling symbolic link',
      setup => sub { symlink 'gone', "$_[0]/resource.002" },
      out => "Processing resource.001\nProcessing resource.002\n",
      died => qr/could not open resource\.002: No such file or directory/ },
    { name => 'an unreadable volume',
      setup => sub { chmod 0777, $_[0]; chmod 0000, "$_[0]/resource.001" },
      as_nobody => 1,
      out => "Processing resource.001\n",
      died => qr/could not open resource\.001: Permission denied/ },
    { name => 'the current directory cannot be listed',
      setup => sub { chmod 0333, $_[0] },
      as_nobody => 1, out => '',
      died => qr/could not list the current directory: Permission denied/ },
    { name => 'the map in a missing directory',
      args => ['missing/out.map'],
      out  => "Processing resource.001\nCreating new map file (missing/out.map) \n",
      died => qr/could not create missing\/out\.map: No such file or directory/ },
    { name => 'an empty map name',
      args => [''],
      out  => "Processing resource.001\nCreating new map file () \n",
      died => qr/could not create : No such file or directory/ },
    { name => 'no permission to create the map',
      setup => sub { chmod 0555, $_[0] },
      as_nobody => 1,
      out => "Processing resource.001\nCreating new map file (out.map) \n",
      died => qr/could not create out\.map: Permission denied/ },
    # 300 entries make a map of 1806 bytes; the limit is one block (512 or
    # 1024 bytes, depending on the shell), so the write stops part-way.
    { name => 'the map outgrows the file-size limit',
      setup => sub { write_file("$_[0]/resource.001", entry(0x0101) x 300) },
      shell => 'ulimit -f 1',
      out => "Processing resource.001\nCreating new map file (out.map) \n",
      died => qr/could not write out\.map: File too large/ },
    # Entries hop through a sparse volume to one at exactly 64 MiB.
    { name => 'an entry at 64 MiB',
      setup => sub {
          unlink "$_[0]/resource.001";
          sparse_volume("$_[0]/resource.001", 0x4000000 + 8,
                        chain_to(0, 0x4000000, 0x7FFF), [0x4000000, entry(0x0101)]);
          write_file("$_[0]/resource.002", entry(0x0202));
      },
      out => "Processing resource.001\n",
      died => qr/resource\.001: entry at offset 0x4000000 lies beyond the 64 MiB\b.*/ },
    # A volume too long for its entries to start below 64 MiB is refused
    # by its size, before it is read: quickly and in little memory, however
    # many entries it would hold (this one, all zeros, 18 million).
    { name => 'a 70 MiB volume, refused by its size',
      setup => sub { sparse_volume("$_[0]/resource.002", 70 << 20) },
      shell => 'ulimit -v 300000',
      out => "Processing resource.001\nProcessing resource.002\n",
      died => qr/resource\.002: a volume of 73400320 bytes has entries beyond the 64 MiB \(0x4000000\) that a map entry can address/ },
);

for my $case (@cases) {
    subtest $case->{name} => sub {
        plan skip_all => 'needs the user "nobody" to drop root rights'
            if $case->{as_nobody} && !nobody_available();
        my $dir = game('resource.001' => entry(0x0101, 'data'));
        $case->{setup}->($dir) if $case->{setup};
        my $mode = (stat $dir)[2] & 07777;
        chmod 0700, $dir;
        my $before = files_in($dir);
        chmod $mode, $dir;
        my $r = run(dir => $dir, args => $case->{args} // ['out.map'], timeout => 120,
                    as_nobody => $case->{as_nobody}, shell => $case->{shell});
        ok !$r->{timed_out}, 'ends by itself';
        chmod 0700, $dir;
        is $r->{out}, $case->{out}, 'standard output';
        if ($case->{died}) {
            died_like($r, $case->{died}, 'standard error');
        } else {
            like $r->{err}, $case->{err}, 'standard error';
        }
        is $r->{signal}, 0, 'not killed by a signal';
        if (defined $case->{exit}) {
            is $r->{exit}, $case->{exit}, "status $case->{exit}";
        } else {
            isnt $r->{exit}, 0, 'status not 0';
        }
        is files_in($dir), $before, 'no file added or removed';
        $case->{after}->($dir) if $case->{after};
    };
}

# A file that appears under the map's name after the existence check, while
# the volumes are read, is never written to or through. The volume holds
# two million entries, so that reading it takes a while: the rebuilder is
# stopped once it says that it processes the volume, the file is planted if
# it has not yet said that it creates the map (else the round is tried
# again), and the rebuilder goes on.
my @races = (
    { name => 'a file appears', plant => sub { write_file("$_[0]/out.map", 'precious') } },
    { name => 'a symbolic link appears',
      plant => sub { write_file("$_[0]/victim", 'precious'); symlink 'victim', "$_[0]/out.map" } },
);
for my $race (@races) {
    subtest "race: $race->{name} while the volumes are read" => sub {
        my $dir = game();
        sparse_volume("$dir/resource.001", 8 << 20);
        my ($r, $planted);
        for my $round (1 .. 5) {
            my $run = spawn(dir => $dir, args => ['out.map'], timeout => 300);
            my $deadline = time + 120;
            sleep 0.001 until (read_file("$run->{capture}/out") // '') =~ /Processing/
                              || time > $deadline;
            kill 'STOP', -$run->{pid};
            my $said = read_file("$run->{capture}/out") // '';
            $planted = $said =~ /\AProcessing resource\.001\n\z/;
            $race->{plant}->($dir) if $planted;
            kill 'CONT', -$run->{pid};
            $r = finish($run);
            last if $planted;
            unlink "$dir/out.map";
        }
        ok $planted, 'the file appeared while the volume was read' or return;
        is $r->{out}, "Processing resource.001\nCreating new map file (out.map) \n",
            'standard output';
        died_like($r, qr/could not create out\.map: File exists/, 'reported like any creation failure');
        isnt $r->{exit}, 0, 'status not 0';
        my $kept = -l "$dir/out.map" ? "$dir/victim" : "$dir/out.map";
        is read_file($kept), 'precious', 'the file that appeared is untouched';
    };
}

done_testing;
