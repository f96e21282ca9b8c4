#!/usr/bin/perl
# The map that the rebuilder writes: entries, locations, which names count
# as volumes and in which order they are read.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use VostrelTest qw(entry map_of game read_file sparse_volume chain_to run);

# Runs the rebuilder in $dir with the map name $map; checks that it
# succeeded quietly on standard error and returns {out, map}.
sub rebuild_ok {
    my ($dir, $map, $name) = @_;
    my $r = run(dir => $dir, args => [$map]);
    is $r->{exit}, 0, "$name: status 0";
    is $r->{err}, '', "$name: nothing on standard error";
    return { out => $r->{out}, map => read_file("$dir/$map") };
}

subtest 'two volumes and an old map: output order and the 30-byte map' => sub {
    my $volume1 = entry(0x1005, "\0" x 12)          # 20 bytes at 0
                . entry(0x0803)                     # 8 bytes at 0x14
                . entry(0x2001, "\0" x 92, 304);    # truncated, at 0x1C
    is length $volume1, 128, 'resource.001 is 128 bytes';
    my $dir = game('resource.001' => $volume1,
                   'resource.064' => entry(0x0001, "\0" x 6),
                   'resource.map' => 'an old map');
    my $r = rebuild_ok($dir, 'out.map', 'two volumes');
    is $r->{out}, "Processing resource.001\n"
                . "Processing resource.064\n"
                . "Skipping resource.map\n"
                . "Creating new map file (out.map) \n", 'standard output';
    my $expected = join '', map { pack 'H*', $_ }
        qw(051000000004 030814000004 01201C000004 010000000000 FFFFFFFFFFFF);
    is unpack('H*', $r->{map}), unpack('H*', $expected), 'map bytes';
    is read_file("$dir/resource.map"), 'an old map', 'the old map is left alone';
};

subtest 'location field: volume bits and offset bits' => sub {
    # Volume number, entry offset, bytes 2 to 5 of its map entry.
    my @cases = (
        [1,   0,         '00000004'],
        [1,   0x1F,      '1F000004'],
        [1,   0x3FFFFFF, 'FFFFFF07'],    # the largest offset a map can hold
        [5,   0x123,     '23010014'],
        [63,  0x12345,   '452301FC'],
        [64,  0x12345,   '45230100'],
        [100, 0x40,      '40000090'],
        [2,   0xFFFFFF,  'FFFFFF08'],
        [2,   0x1234567, '67452309'],
    );
    # One directory, one volume per volume number; each case's entry has an
    # id of its own, and filler entries lead from one to the next.
    my $dir = game();
    my %by_volume;
    for my $i (0 .. $#cases) {
        push @{ $by_volume{ $cases[$i][0] } }, [$cases[$i][1], 0x1000 + $i];
    }
    for my $number (keys %by_volume) {
        my ($pos, @pieces) = (0);
        for my $target (sort { $a->[0] <=> $b->[0] } @{ $by_volume{$number} }) {
            push @pieces, chain_to($pos, $target->[0], 0x7FFF),
                          [$target->[0], entry($target->[1])];
            $pos = $target->[0] + 8;
        }
        sparse_volume(sprintf('%s/resource.%03d', $dir, $number), $pos, @pieces);
    }
    my $r = rebuild_ok($dir, 'resource.map', 'location cases');
    my @entries = unpack '(a6)*', substr $r->{map}, 0, -6;
    for my $i (0 .. $#cases) {
        my ($volume, $offset, $bytes) = @{ $cases[$i] };
        my @found = grep { unpack('v', $_) == 0x1000 + $i } @entries;
        is scalar(@found), 1, "volume $volume offset $offset: one entry";
        is uc unpack('H*', substr($found[0] // '', 2)), $bytes,
            sprintf('volume %d offset 0x%X: location bytes', $volume, $offset);
    }
};

subtest 'entries of a volume: ends, short entries and remainders' => sub {
    my $full = entry(0x0101);    # 8 bytes, comp_size 4
    my @cases = (
        { name => 'no volumes at all',
          files => {}, entries => [] },
        { name => 'an empty volume',
          files => { 'resource.001' => '' }, entries => [] },
        { name => 'last entry ends exactly at the end',
          files => { 'resource.001' => entry(0x0A01, 'x' x 12) . $full },
          entries => [[0x0A01, 1, 0], [0x0101, 1, 20]] },
        { name => 'comp_size 0: the next header lies inside this one',
          files => { 'resource.001' => pack('v v', 0x0001, 0) . entry(0x0002) },
          entries => [[0x0001, 1, 0], [0x0002, 1, 4]] },
        { name => 'comp_size 3: 7 bytes',
          files => { 'resource.001' => pack('v v', 0x0001, 3) . "\0" x 3 . entry(0x0002) },
          entries => [[0x0001, 1, 0], [0x0002, 1, 7]] },
        { name => 'the same id in two volumes',
          files => { 'resource.001' => entry(0x0805), 'resource.002' => entry(0x0805) },
          entries => [[0x0805, 1, 0], [0x0805, 2, 0]] },
        # A remainder too short for a header: missing bytes count as zero.
        { name => '1-byte remainder',
          files => { 'resource.001' => $full . "\x11" },
          entries => [[0x0101, 1, 0], [0x0011, 1, 8]] },
        { name => '2-byte remainder',
          files => { 'resource.001' => $full . "\x11\x22" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8]] },
        { name => '3-byte remainder',
          files => { 'resource.001' => $full . "\x11\x22\x33" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8]] },
        { name => '4-byte remainder with comp_size 0 fits exactly',
          files => { 'resource.001' => $full . "\x11\x22\0\0" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8]] },
        { name => '5-byte remainder',
          files => { 'resource.001' => $full . "\x11\x22\x33\x44\x55" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8]] },
        { name => '6-byte remainder of two short entries',
          files => { 'resource.001' => $full . "\x11\x22\0\0\x55\x66" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8], [0x6655, 1, 12]] },
        { name => '7-byte remainder',
          files => { 'resource.001' => $full . "\x11\x22\x33\x44\x55\x66\x77" },
          entries => [[0x0101, 1, 0], [0x2211, 1, 8]] },
    );
    for my $case (@cases) {
        my $dir = game(%{ $case->{files} });
        my $r = rebuild_ok($dir, 'resource.map', $case->{name});
        my $processing = join '', map { "Processing $_\n" } sort keys %{ $case->{files} };
        is $r->{out}, $processing . "Creating new map file (resource.map) \n",
            "$case->{name}: output";
        is unpack('H*', $r->{map}), unpack('H*', map_of(@{ $case->{entries} })),
            "$case->{name}: map";
    }
};

# Sixteen MiB of zeros are four million entries of 4 bytes each; their map
# (24 MiB) is built in memory near its own size, far below the limit set
# here, which a list of one value per entry would overrun many times.
subtest 'four million entries in a 16 MiB volume, in little memory' => sub {
    my $dir = game();
    sparse_volume("$dir/resource.001", 16 << 20, [(16 << 20) - 4, entry(0x0707)]);
    my $r = run(dir => $dir, args => ['out.map'], shell => 'ulimit -v 300000');
    is_deeply [@$r{qw(exit err)}], [0, ''], 'status 0, nothing on standard error';
    my $map = read_file("$dir/out.map") // '';
    is length $map, 6 * (4 << 20) + 6, 'one map entry per 4 bytes and the terminator';
    is unpack('H*', substr $map, 0, 12), '000000000004000004000004', 'the first entries';
    is unpack('H*', substr $map, -12), '0707fcffff04' . 'ff' x 6, 'the last entry and the terminator';
};

# Games ship volumes as symbolic links to files elsewhere; such a link is
# read like the file it names.
subtest 'volumes behind symbolic links' => sub {
    my $elsewhere = game('one' => entry(0x0101, 'data'), 'two' => entry(0x0202));
    my $dir = game();
    symlink "$elsewhere/one", "$dir/resource.001" or die "symlink: $!";
    symlink "$elsewhere/two", "$dir/link";
    symlink 'link', "$dir/resource.002" or die "symlink: $!";
    my $r = rebuild_ok($dir, 'out.map', 'linked volumes');
    is $r->{out}, "Processing resource.001\nProcessing resource.002\n"
                . "Creating new map file (out.map) \n", 'standard output';
    is $r->{map}, map_of([0x0101, 1, 0], [0x0202, 2, 0]), 'the map of the linked files';
};

subtest 'headers that cross a boundary of the blocks read' => sub {
    # Whatever power of two from 4 KiB to 1 MiB the volumes are read in,
    # some headers begin 1, 2 or 3 bytes before the end of a block.
    my $dir = game();
    my @expected;
    for my $short (1 .. 3) {
        my ($pos, @pieces) = (0);
        for my $target (map { (1 << $_) - $short } 12 .. 20) {
            push @pieces, chain_to($pos, $target, 0x0800 | $short),
                          [$target, entry(0x1000 | $short)];
            $pos = $target + 8;
        }
        sparse_volume("$dir/resource.00$short", $pos, @pieces);
        push @expected, map { [unpack('v', $_->[1]), $short, $_->[0]] } @pieces;
    }
    my $r = rebuild_ok($dir, 'resource.map', 'block boundaries');
    is unpack('H*', $r->{map}), unpack('H*', map_of(@expected)), 'every entry, in order';
};

subtest 'which names are volumes, and their order' => sub {
    # Each volume holds one entry whose id tells which file it came from.
    my %volumes = (
        'resource.001' => 0x0001,
        'RESOURCE.002' => 0x0002,
        'Resource.003' => 0x0003,
        'RESOURCE.004' => 0x0044,
        'resource.004' => 0x0004,
        'resource.010' => 0x0010,
    );
    my @skipped = ('resource.', 'resource.00a', 'resource.12', 'resource.1234',
                   'resource._1', 'RESOURCE.A1B', 'resource.cfg',
                   'RESOURCE.MAP', 'resource.map');
    my @ignored = qw(resources.001 xresource.001 resource001 RESOURCE README);
    my $dir = game((map { ($_ => entry($volumes{$_})) } keys %volumes),
                   (map { ($_ => entry(0x7777)) } @skipped, @ignored));
    my $r = rebuild_ok($dir, 'new.map', 'names');
    is $r->{out}, join('', map { "$_\n" }
        'Skipping resource.',
        'Processing resource.001',
        'Processing RESOURCE.002',
        'Processing Resource.003',
        'Processing RESOURCE.004',
        'Processing resource.004',
        'Skipping resource.00a',
        'Processing resource.010',
        'Skipping resource.12',
        'Skipping resource.1234',
        'Skipping resource._1',
        'Skipping RESOURCE.A1B',
        'Skipping resource.cfg',
        'Skipping RESOURCE.MAP',
        'Skipping resource.map',
        'Creating new map file (new.map) '), 'order of the names, any letter case';
    is unpack('H*', $r->{map}), unpack('H*', map_of(
        [0x0001, 1, 0], [0x0002, 2, 0], [0x0003, 3, 0],
        [0x0044, 4, 0], [0x0004, 4, 0], [0x0010, 10, 0])),
        'map: the volumes in that order, 010 read as ten';
};

done_testing;
