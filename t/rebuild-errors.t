#!/usr/bin/perl
# What the rebuilder does when it cannot or must not do its job: every
# error a user can meet, and that none of them leaves a map file behind.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Fcntl qw(O_WRONLY O_NONBLOCK);
use POSIX qw(mkfifo);
use Time::HiRes qw(sleep);
use VostrelTest qw(entry game write_file read_file sparse_volume chain_to
                   run spawn finish nobody_available files_in);

# An error of the rebuilder ends with the interpreter's location suffix,
# which names the script's file, or in a packed program its member.
sub died_like {
    my ($r, $message, $name) = @_;
    like $r->{err}, qr/\A$message at \Q$r->{where}\E line \d+\.\n\z/, $name;
}
my $DIED    = qr/Died/;
my $REFUSAL = "Specified file to write to (out.map) already exists!  Aborting.\n";

my @cases = (
    { name => 'no argument',
      args => [], exit => 1, err => qr/\A\z/,
      out  => "Usage: vostrel.pl %1\n  %1: output map file name\n" },
    { name => 'the target exists as a file',
      setup => sub { write_file("$_[0]/out.map", 'keep') },
      exit => 0, out => $REFUSAL, err => qr/\A\z/,
      after => sub { is read_file("$_[0]/out.map"), 'keep', 'the file is unchanged' } },
    { name => 'the target exists as a directory',
      setup => sub { mkdir "$_[0]/out.map" },
      exit => 0, out => $REFUSAL, err => qr/\A\z/ },
    { name => 'the target is a dangling symbolic link',
      setup => sub { symlink 'nowhere', "$_[0]/out.map" },
      exit => 0, out => $REFUSAL, err => qr/\A\z/,
      after => sub { is readlink("$_[0]/out.map"), 'nowhere', 'the link is unchanged' } },
    { name => 'a directory named like a volume',
      setup => sub { mkdir "$_[0]/resource.002" },
      out => "Processing resource.001\nProcessing resource.002\n",
      died => qr/could not open resource\.002: Is a directory/ },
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
      died => $DIED },
    { name => 'an empty map name',
      args => [''],
      out  => "Processing resource.001\nCreating new map file () \n",
      died => $DIED },
    { name => 'no permission to create the map',
      setup => sub { chmod 0555, $_[0] },
      as_nobody => 1,
      out => "Processing resource.001\nCreating new map file (out.map) \n",
      died => $DIED },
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
        my $r = run(dir => $dir, args => $case->{args} // ['out.map'],
                    as_nobody => $case->{as_nobody}, shell => $case->{shell});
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
# the volumes are read, is never written to or through. The volume is a
# named pipe, so the test knows when the check is done and can hold the
# rebuilder there.
my @races = (
    { name => 'a file appears', plant => sub { write_file("$_[0]/out.map", 'precious') } },
    { name => 'a symbolic link appears',
      plant => sub { write_file("$_[0]/victim", 'precious'); symlink 'victim', "$_[0]/out.map" } },
);
for my $race (@races) {
    subtest "race: $race->{name} while the volumes are read" => sub {
        my $dir = game();
        mkfifo("$dir/resource.001", 0600) or die "mkfifo: $!";
        my $run = spawn(dir => $dir, args => ['out.map']);
        my $pipe;
        for (1 .. 1000) {    # the open succeeds once the rebuilder reads the pipe
            last if sysopen $pipe, "$dir/resource.001", O_WRONLY | O_NONBLOCK;
            sleep 0.01;
        }
        ok $pipe, 'the rebuilder opened the volume' or return;
        $race->{plant}->($dir);
        syswrite $pipe, entry(0x0101);
        close $pipe;
        my $r = finish($run);
        is $r->{out}, "Processing resource.001\nCreating new map file (out.map) \n",
            'standard output';
        died_like($r, $DIED, 'reported like any creation failure');
        isnt $r->{exit}, 0, 'status not 0';
        my $kept = -l "$dir/out.map" ? "$dir/victim" : "$dir/out.map";
        is read_file($kept), 'precious', 'the file that appeared is untouched';
    };
}

done_testing;
