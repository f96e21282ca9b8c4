#!/usr/bin/perl
# Lists an SCI0 resource map readably, one line per map entry:
#
#   perl script/vostrel-list.pl resource.map
#
#   view      5  volume  1  offset 0x0000000
#
# The resource type and number come from the entry's id (type in the high
# 5 bits, number in the low 11), the volume and the offset from its
# location field (volume in bits 26 to 31, offset in bits 0 to 25).
#
# A resource whose type and number occur more than once is marked on each
# of its lines: the game loads the first entry in map order, and every later
# one is shadowed by it (entries are counted from 1, as the lines are):
#
#   view      5  volume  1  offset 0x0000000  [duplicate: loaded]
#   view      5  volume  2  offset 0x0000400  [duplicate: shadowed by entry 1]
#
# and a summary line closes such a listing.
use strict;
use warnings;

use constant {
    MSG_USAGE      => "Usage: vostrel-list.pl MAPFILE\n",
    MSG_ENTRY      => "%-6s %4d  volume %2d  offset 0x%07X",
    MSG_LOADED     => "  [duplicate: loaded]",
    MSG_SHADOWED   => "  [duplicate: shadowed by entry %d]",
    MSG_SUMMARY    => "duplicates: resources listed more than once: %d;"
                    . " entries shadowed by an earlier one, never loaded: %d\n",
    ERR_OPEN       => "vostrel-list.pl: could not read %s: %s\n",
    ERR_LENGTH     => "vostrel-list.pl: %s: length %d is not a multiple of 6\n",
    ERR_TERMINATOR => "vostrel-list.pl: %s: does not end with the terminator (six 0xFF bytes)\n",
};

use constant MAP_TERMINATOR => "\xFF" x 6;

my @TYPE_NAMES = qw(view pic script text sound memory vocab font cursor patch);

_main(@ARGV);

sub _main {
    my ($map_name) = @_;
    if (!defined $map_name) {
        print STDERR MSG_USAGE;
        exit 1;
    }
    my $map = _read_map($map_name);
    my @entries = map { [unpack 'v V', substr $map, 6 * $_, 6] } 0 .. length($map) / 6 - 2;
    my (%first, %count);
    for my $i (0 .. $#entries) {
        my $id = $entries[$i][0];
        $first{$id} //= $i;
        $count{$id}++;
    }
    for my $i (0 .. $#entries) {
        my ($id, $location) = @{ $entries[$i] };
        printf STDOUT MSG_ENTRY, type_name($id >> 11), $id & 0x7FF,
            $location >> 26, $location & 0x3FFFFFF;
        if ($count{$id} == 1) {
            print STDOUT "\n";
        }
        elsif ($first{$id} == $i) {
            print STDOUT MSG_LOADED, "\n";
        }
        else {
            printf STDOUT MSG_SHADOWED . "\n", $first{$id} + 1;
        }
    }
    my @duplicated = grep { $count{$_} > 1 } keys %count;
    if (@duplicated) {
        my $shadowed = 0;
        $shadowed += $count{$_} - 1 for @duplicated;
        printf STDOUT MSG_SUMMARY, scalar @duplicated, $shadowed;
    }
    exit 0;
}

# The name of a resource type number: "view" for 0 and so on, "type12"
# for a number without a name.
sub type_name {
    my ($type) = @_;
    return $TYPE_NAMES[$type] // "type$type";
}

# The whole map file, checked for its shape; exits with status 1 when it
# cannot be read or is not a map.
sub _read_map {
    my ($name) = @_;
    open(my $fh, '<:raw', $name) or _fail(ERR_OPEN, $name, "$!");
    my $map = do { local $/; <$fh> };
    _fail(ERR_OPEN, $name, "$!") if !defined $map;
    _fail(ERR_LENGTH, $name, length $map) if length($map) % 6;
    _fail(ERR_TERMINATOR, $name)
        if length($map) < 6 || substr($map, -6) ne MAP_TERMINATOR;
    return $map;
}

sub _fail {
    my ($format, @args) = @_;
    printf STDERR $format, @args;
    exit 1;
}
