#!/usr/bin/perl
# Lists an SCI0 resource map readably, one line per map entry:
#
#   perl script/vostrel-list.pl resource.map
#   perl script/vostrel-list.pl --help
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
#
# The map ends at its first terminator, as the game reads it; a closing
# line counts any bytes behind it. The map is read from a regular file
# only, its length and its last six bytes are checked before the rest is
# read, and it is read twice in blocks (once to count the copies of each
# resource, once to list them), so that memory stays small for any length.
use strict;
use warnings;
use Errno qw(EISDIR);
use Fcntl qw(O_RDONLY SEEK_SET S_ISREG S_ISDIR S_ISFIFO S_ISCHR S_ISBLK S_ISSOCK);

use constant {
    MSG_USAGE      => "Usage: vostrel-list.pl MAPFILE\n",
    MSG_ABOUT      => "Lists an SCI0 resource map, one line per entry: resource type and number,\n"
                    . "volume and offset; resources listed more than once are marked.\n",
    MSG_AFTER      => "after the terminator: %d more bytes, never read as entries\n",
    MSG_ENTRY      => "%-6s %4d  volume %2d  offset 0x%07X",
    MSG_LOADED     => "  [duplicate: loaded]",
    MSG_SHADOWED   => "  [duplicate: shadowed by entry %d]",
    MSG_SUMMARY    => "duplicates: resources listed more than once: %d;"
                    . " entries shadowed by an earlier one, never loaded: %d\n",
    ERR_OPTION     => "vostrel-list.pl: unknown option %s; a map whose name begins with \"-\" is given as ./%s\n",
    ERR_OPEN       => "vostrel-list.pl: could not read %s: %s\n",
    ERR_NOT_FILE   => "not a regular file but %s",
    ERR_LENGTH     => "vostrel-list.pl: %s: length %d is not a multiple of 6\n",
    ERR_TERMINATOR => "vostrel-list.pl: %s: does not end with the terminator (six 0xFF bytes)\n",
};

use constant {
    MAP_TERMINATOR => "\xFF" x 6,
    READ_BLOCK     => 6 << 13,    # whole entries
};

# The value of an Fcntl flag, or 0 where this system has no such flag.
sub _flag {
    my ($name) = @_;
    local $@;
    return eval { Fcntl->can($name)->() } || 0;
}

use constant {
    O_BINARY_IF_ANY   => _flag('O_BINARY'),
    O_NONBLOCK_IF_ANY => _flag('O_NONBLOCK'),
};

my @TYPE_NAMES = qw(view pic script text sound memory vocab font cursor patch);

_main(@ARGV);

sub _main {
    my ($map_name) = @_;
    if (!defined $map_name) {
        print STDERR MSG_USAGE;
        exit 1;
    }
    if ($map_name eq '--help' || $map_name eq '-h') {
        print STDOUT MSG_USAGE, MSG_ABOUT;
        exit 0;
    }
    _fail(ERR_OPTION, $map_name, $map_name) if $map_name =~ /\A-./s;
    my ($fh, $size) = _open_map($map_name);
    # First pass: the copies of each id, up to the first terminator.
    my %count;
    my $entries = _each_entry($fh, $map_name, $size / 6, sub {
        my ($id, $location) = @_;
        return 0 if $id == 0xFFFF && $location == 0xFFFFFFFF;
        $count{$id}++;
        return 1;
    });
    # Second pass: the lines.
    my %first;
    my $i = 0;
    _each_entry($fh, $map_name, $entries, sub {
        my ($id, $location) = @_;
        $first{$id} //= $i;
        printf STDOUT MSG_ENTRY, type_name($id >> 11), $id & 0x7FF,
            $location >> 26, $location & 0x3FFFFFF;
        if (($count{$id} // 1) == 1) {
            print STDOUT "\n";
        }
        elsif ($first{$id} == $i) {
            print STDOUT MSG_LOADED, "\n";
        }
        else {
            printf STDOUT MSG_SHADOWED . "\n", $first{$id} + 1;
        }
        $i++;
        return 1;
    });
    my @duplicated = grep { $count{$_} > 1 } keys %count;
    if (@duplicated) {
        my $shadowed = 0;
        $shadowed += $count{$_} - 1 for @duplicated;
        printf STDOUT MSG_SUMMARY, scalar @duplicated, $shadowed;
    }
    my $after = $size - 6 * ($entries + 1);
    printf STDOUT MSG_AFTER, $after if $after > 0;
    exit 0;
}

# The name of a resource type number: "view" for 0 and so on, "type12"
# for a number without a name.
sub type_name {
    my ($type) = @_;
    return $TYPE_NAMES[$type] // "type$type";
}

# Opens the map file and checks its shape from its length and its last six
# bytes; returns the handle and the length. Exits with status 1 when it
# cannot be read or is not a map. Anything but a regular file is refused
# before it is opened (a named pipe would wait for a writer, a device
# might never end), and again on the open handle, which never waits.
sub _open_map {
    my ($name) = @_;
    my @st = stat $name or _fail(ERR_OPEN, $name, "$!");
    _refuse_unless_regular($name, $st[2]);
    sysopen(my $fh, $name, O_RDONLY | O_NONBLOCK_IF_ANY | O_BINARY_IF_ANY)
        or _fail(ERR_OPEN, $name, "$!");
    @st = stat $fh or _fail(ERR_OPEN, $name, "$!");
    _refuse_unless_regular($name, $st[2]);
    my $size = $st[7];
    _fail(ERR_LENGTH, $name, $size) if $size % 6;
    my $last = '';
    if ($size >= 6) {
        sysseek($fh, $size - 6, SEEK_SET) or _fail(ERR_OPEN, $name, "$!");
        defined sysread($fh, $last, 6) or _fail(ERR_OPEN, $name, "$!");
    }
    _fail(ERR_TERMINATOR, $name) if $last ne MAP_TERMINATOR;
    return ($fh, $size);
}

sub _refuse_unless_regular {
    my ($name, $mode) = @_;
    return if S_ISREG($mode);
    if (S_ISDIR($mode)) {
        local $! = EISDIR;
        _fail(ERR_OPEN, $name, "$!");
    }
    my $kind = S_ISFIFO($mode) ? 'a named pipe'
             : S_ISCHR($mode)  ? 'a character device'
             : S_ISBLK($mode)  ? 'a block device'
             : S_ISSOCK($mode) ? 'a socket'
             :                   'a special file';
    _fail(ERR_OPEN, $name, sprintf ERR_NOT_FILE, $kind);
}

# Calls $code with the id and the location of each of the first $limit
# entries, read from the start in blocks, until it returns false; returns
# the number of entries for which it returned true.
sub _each_entry {
    my ($fh, $name, $limit, $code) = @_;
    sysseek($fh, 0, SEEK_SET) or _fail(ERR_OPEN, $name, "$!");
    my ($done, $block) = (0, '');
    while ($done < $limit) {
        my $want = 6 * ($limit - $done) - length $block;
        $want = READ_BLOCK if $want > READ_BLOCK;
        my $got = sysread $fh, $block, $want, length $block;
        defined $got or _fail(ERR_OPEN, $name, "$!");
        last if !$got;    # the file became shorter since it was opened
        my $whole = length($block) - length($block) % 6;
        for my $at (map { 6 * $_ } 0 .. $whole / 6 - 1) {
            return $done if !$code->(unpack 'v V', substr $block, $at, 6);
            $done++;
        }
        substr($block, 0, $whole, '');
    }
    return $done;
}

sub _fail {
    my ($format, @args) = @_;
    printf STDERR $format, @args;
    exit 1;
}
