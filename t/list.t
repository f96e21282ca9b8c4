#!/usr/bin/perl
# The map listing: one readable line per map entry, and its errors.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use IO::Socket::UNIX;
use POSIX qw(mkfifo);
use VostrelTest qw($LIST map_of game run sparse_volume);

subtest 'one line per entry: type, number, volume, offset' => sub {
    my $dir = game('resource.map' => map_of(
        [0x0005,               1,  0],
        [1 << 11 | 0x123,      2,  0x1F],
        [9 << 11 | 0x7FF,      63, 0x3FFFFFF],
        [12 << 11 | 1,         0,  0x1234],
        [31 << 11 | 0,         64, 0x40],
    ));
    my $r = run(script => $LIST, dir => $dir, args => ['resource.map']);
    is $r->{exit}, 0, 'status 0';
    is $r->{err}, '', 'nothing on standard error';
    is $r->{out}, <<'END', 'the listing';
view      5  volume  1  offset 0x0000000
pic     291  volume  2  offset 0x000001F
patch  2047  volume 63  offset 0x3FFFFFF
type12    1  volume  0  offset 0x0001234
type31    0  volume  0  offset 0x0000040
END
};

subtest 'a resource listed twice: the first copy loads, the later one is shadowed' => sub {
    my $dir = game('resource.map' => map_of(
        [0x0005,      1, 0],
        [1 << 11 | 7, 1, 0x20],
        [0x0005,      2, 0x400],
        [0x0805,      2, 0x800],
    ));
    my $r = run(script => $LIST, dir => $dir, args => ['resource.map']);
    is $r->{exit}, 0, 'status 0';
    is $r->{err}, '', 'nothing on standard error';
    is $r->{out}, <<'END', 'the listing';
view      5  volume  1  offset 0x0000000  [duplicate: loaded]
pic       7  volume  1  offset 0x0000020
view      5  volume  2  offset 0x0000400  [duplicate: shadowed by entry 1]
pic       5  volume  2  offset 0x0000800
duplicates: resources listed more than once: 1; entries shadowed by an earlier one, never loaded: 1
END
};

subtest 'three copies of one resource, two of another' => sub {
    my $dir = game('resource.map' => map_of(
        [2 << 11 | 1, 1, 0], [2 << 11 | 1, 1, 8], [0x0003, 1, 16], [0x0003, 3, 0], [2 << 11 | 1, 3, 8],
    ));
    my $r = run(script => $LIST, dir => $dir, args => ['resource.map']);
    is $r->{out}, <<'END', 'every copy names the entry that is loaded';
script    1  volume  1  offset 0x0000000  [duplicate: loaded]
script    1  volume  1  offset 0x0000008  [duplicate: shadowed by entry 1]
view      3  volume  1  offset 0x0000010  [duplicate: loaded]
view      3  volume  3  offset 0x0000000  [duplicate: shadowed by entry 3]
script    1  volume  3  offset 0x0000008  [duplicate: shadowed by entry 1]
duplicates: resources listed more than once: 2; entries shadowed by an earlier one, never loaded: 3
END
};

# The game reads a map up to its first terminator: entries behind it are
# never loaded and are not listed as if they were.
subtest 'the listing stops at the first terminator' => sub {
    my $dir = game('resource.map' => map_of([0x0005, 1, 0], [0x0005, 1, 8]) . map_of([0x0005, 2, 0]));
    my $r = run(script => $LIST, dir => $dir, args => ['resource.map']);
    is_deeply [@$r{qw(exit err)}], [0, ''], 'status 0, nothing on standard error';
    is $r->{out}, <<'END', 'the entries before it, and what follows it';
view      5  volume  1  offset 0x0000000  [duplicate: loaded]
view      5  volume  1  offset 0x0000008  [duplicate: shadowed by entry 1]
duplicates: resources listed more than once: 1; entries shadowed by an earlier one, never loaded: 1
after the terminator: 12 more bytes, never read as entries
END
};

subtest 'a map with no entries lists nothing' => sub {
    my $dir = game('resource.map' => map_of());
    my $r = run(script => $LIST, dir => $dir, args => ['resource.map']);
    is_deeply [@$r{qw(exit out err)}], [0, '', ''], 'status 0, no output';
};

my $USAGE = "Usage: vostrel-list.pl MAPFILE\n";
for my $option ('--help', '-h') {
    subtest "$option: the usage and what the program does" => sub {
        my $r = run(script => $LIST, dir => game(), args => [$option, 'x.map']);
        is_deeply [@$r{qw(exit err)}], [0, ''], 'status 0, nothing on standard error';
        is $r->{out}, $USAGE . "Lists an SCI0 resource map, one line per entry: resource type and number,\n"
                    . "volume and offset; resources listed more than once are marked.\n",
            'on standard output';
    };
}

# The files of the error cases; the 2 GiB ones are sparse. Nothing of
# them is read before their length is checked, and the end is checked for
# the terminator before the rest is read (a listing would never end
# otherwise): little memory is needed, far less than their size.
sub error_files {
    my ($dir) = @_;
    sparse_volume("$dir/huge-odd.map", (2 << 30) + 1);
    sparse_volume("$dir/huge.map", (2 << 30) + 4);
    mkfifo("$dir/fifo.map", 0600) or die "mkfifo: $!";
    symlink '/dev/zero', "$dir/zero.map" or die "symlink: $!";
    IO::Socket::UNIX->new(Local => "$dir/socket.map", Listen => 1) or die "socket: $!";
}

my @errors = (
    { name => 'no argument', args => [], err => qr/\A\Q$USAGE\E\z/ },
    { name => 'an unknown option', args => ['-x'],
      err => qr/\Avostrel-list\.pl: unknown option -x; a map whose name begins with "-" is given as \.\/-x\n\z/ },
    { name => 'a missing file', args => ['none.map'],
      err => qr/\Avostrel-list\.pl: could not read none\.map: No such file or directory\n\z/ },
    { name => 'a directory', args => ['.'],
      err => qr/\Avostrel-list\.pl: could not read \.: Is a directory\n\z/ },
    { name => 'a named pipe', args => ['fifo.map'],
      err => qr/\Avostrel-list\.pl: could not read fifo\.map: not a regular file but a named pipe\n\z/ },
    { name => 'a symbolic link to /dev/zero', args => ['zero.map'],
      err => qr/\Avostrel-list\.pl: could not read zero\.map: not a regular file but a character device\n\z/ },
    { name => 'a socket', args => ['socket.map'],
      err => qr/\Avostrel-list\.pl: could not read socket\.map: not a regular file but a socket\n\z/ },
    { name => 'a 2 GiB file of a length that is not a multiple of 6', args => ['huge-odd.map'],
      err => qr/\Avostrel-list\.pl: huge-odd\.map: length 2147483649 is not a multiple of 6\n\z/ },
    { name => 'a 2 GiB file without the terminator', args => ['huge.map'],
      err => qr/\Avostrel-list\.pl: huge\.map: does not end with the terminator\b/ },
    { name => 'a length that is not a multiple of 6', args => ['odd.map'],
      err => qr/\Avostrel-list\.pl: odd\.map: length 13 is not a multiple of 6\n\z/ },
    { name => 'no terminator at the end', args => ['open.map'],
      err => qr/\Avostrel-list\.pl: open\.map: does not end with the terminator\b/ },
    { name => 'an empty file', args => ['empty.map'],
      err => qr/\Avostrel-list\.pl: empty\.map: does not end with the terminator\b/ },
);
for my $case (@errors) {
    subtest $case->{name} => sub {
        my $dir = game('odd.map'   => map_of([1, 1, 0]) . 'x',
                       'open.map'  => substr(map_of([1, 1, 0], [2, 1, 8]), 0, -6),
                       'empty.map' => '');
        error_files($dir);
        my $r = run(script => $LIST, dir => $dir, args => $case->{args}, timeout => 120,
                    shell => 'ulimit -v 300000');
        ok !$r->{timed_out}, 'ends by itself';
        is $r->{exit}, 1, 'status 1';
        is $r->{out}, '', 'nothing on standard output';
        like $r->{err}, $case->{err}, 'the error on standard error';
    };
}

done_testing;
