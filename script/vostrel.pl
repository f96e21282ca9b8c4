#!/usr/bin/perl
# Rebuilds the resource map of an SCI0 game from its resource volumes.
#
#   perl script/vostrel.pl resource.map
#   perl script/vostrel.pl --help
#
# Run in the game's directory. Every "resource.NNN" volume there (any letter
# case) is walked entry by entry, and the new map, one 6-byte entry per
# resource entry plus the 0xFF terminator, is written to the named file,
# which must not exist yet.
#
# Exit status: 0 when the map is written (or with --help), 1 for a usage
# error, 2 when the map file exists already or a volume is not a regular
# file, another non-zero status (mostly the system's error number) when a
# volume cannot be read or the map cannot be written.
use strict;
use warnings;
use Errno qw(EISDIR);
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL S_ISREG S_ISDIR S_ISFIFO S_ISCHR S_ISBLK S_ISSOCK);

# Every text the program prints, in one place.
use constant {
    MSG_USAGE       => "Usage: vostrel.pl %1\n  %1: output map file name\n",
    MSG_ABOUT       => "Rebuilds the resource map of an SCI0 game from its resource volumes.\n"
                     . "Run it in the game's directory: every resource.NNN there (in any letter case)\n"
                     . "is read, and the new map is written to the named file, which must not exist.\n",
    MSG_OPTION      => "vostrel.pl: unknown option %s; a map whose name begins with \"-\" is given as ./%s\n",
    MSG_EXISTS      => "Specified file to write to (%s) already exists!  Aborting.\n",
    MSG_SKIPPING    => "Skipping %s\n",
    MSG_PROCESSING  => "Processing %s\n",
    MSG_CREATING    => "Creating new map file (%s) \n",
    ERR_OPEN        => "could not open %s: %s",
    ERR_LIST        => "could not list the current directory: %s",
    ERR_NOT_FILE    => "not a regular file but %s",
    ERR_TOO_FAR     => "%s: entry at offset 0x%X lies beyond the 64 MiB (0x4000000) that a map entry can address",
    ERR_TOO_LONG    => "%s: a volume of %d bytes has entries beyond the 64 MiB (0x4000000) that a map entry can address",
    ERR_CREATE      => "could not create %s: %s",
    ERR_WRITE       => "could not write %s: %s",
};

use constant {
    MAP_TERMINATOR => "\xFF" x 6,
    MAX_OFFSET     => 0x3FFFFFF,    # the location field's 26 offset bits
    MAX_ENTRY      => 0xFFFF + 4,   # the longest entry: comp_size 0xFFFF
    READ_BLOCK     => 128 << 10,
    EXIT_USAGE     => 1,
    EXIT_EXISTS    => 2,
    EXIT_NOT_FILE  => 2,
};

# A volume longer than this holds an entry at an offset that no map entry
# can address: the last entry that can start below 64 MiB ends here.
use constant MAX_VOLUME => MAX_OFFSET + MAX_ENTRY;

# The value of an Fcntl flag, or 0 where this system has no such flag.
sub _flag {
    my ($name) = @_;
    local $@;
    return eval { Fcntl->can($name)->() } || 0;
}

use constant {
    O_NOFOLLOW_IF_ANY => _flag('O_NOFOLLOW'),
    O_BINARY_IF_ANY   => _flag('O_BINARY'),
    O_NONBLOCK_IF_ANY => _flag('O_NONBLOCK'),
};

# The packed map entries, in the order found, one after another in one
# string: 6 bytes of memory per entry, whatever their number.
my $mapFile = '';
my $block = '';    # the part of a volume last read; its buffer is reused

_main(@ARGV);

sub _main {
    my ($map_name) = @_;
    if (!@_) {
        print STDOUT MSG_USAGE;
        exit EXIT_USAGE;
    }
    if ($map_name eq '--help' || $map_name eq '-h') {
        print STDOUT MSG_USAGE, MSG_ABOUT;
        exit 0;
    }
    if ($map_name =~ /\A-./s) {
        printf STDERR MSG_OPTION, $map_name, $map_name;
        exit EXIT_USAGE;
    }
    if (-e $map_name || -l $map_name) {
        printf STDOUT MSG_EXISTS, $map_name;
        exit EXIT_EXISTS;
    }
    $| = 1;    # keep this output in step with the errors on standard error
    for my $name (_volume_candidates()) {
        my $number = _volume_number($name);
        if (!defined $number) {
            printf STDOUT MSG_SKIPPING, $name;
            next;
        }
        printf STDOUT MSG_PROCESSING, $name;
        addToMap($name, $number);
    }
    writeMap($map_name);
    exit 0;
}

# The names in the current directory that begin with "resource." in any
# letter case, ordered byte by byte with A-Z read as a-z, and names that
# differ only in case by their plain bytes.
sub _volume_candidates {
    opendir(my $dh, '.') or die sprintf(ERR_LIST, $!);
    my @names = grep { /\Aresource\./aai } readdir $dh;
    closedir $dh;
    my %folded = map { (my $f = $_) =~ tr/A-Z/a-z/; ($_ => $f) } @names;
    return sort { $folded{$a} cmp $folded{$b} or $a cmp $b } @names;
}

# The volume number of a name "resource." plus three ASCII digits, read in
# base ten; undef for any other name.
sub _volume_number {
    my ($name) = @_;
    return $name =~ /\Aresource\.([0-9]{3})\z/aai ? 0 + $1 : undef;
}

# Appends a map entry for every resource entry of the volume. An entry is
# its comp_size plus 4 bytes long; the walk ends when fewer bytes remain
# than the entry claims. Header bytes past the end of the volume count as
# zero, so a remainder too short for a header still gets its map entry.
#
# The volume is read from its first byte to its last in blocks, and each
# header is taken from the block that holds it: a block that stays in the
# processor's cache makes this as fast as reading the file at all, where a
# copy of the whole volume would not be.
#
# Only a regular file is a volume, and only up to the length it has when
# it is opened; one too long to be mapped is refused before it is read.
sub addToMap {
    my ($name, $number) = @_;
    my ($fh, $size) = _open_volume($name);
    my $volume_bits = ($number % 64) << 26;
    my $base = 0;    # volume offset of the first byte in $block
    my $end = 0;     # volume offset just past the last byte read
    my $eof = 0;
    my $pos = 0;     # volume offset of the next entry header
    while (1) {
        while ($end < $pos + 4 && !$eof) {
            # Keep the start of a header that the next block completes.
            my $keep = $pos < $end ? $end - $pos : 0;
            substr($block, 0, length($block) - $keep, '');
            $base = $end - $keep;
            my $want = $size - $end < READ_BLOCK ? $size - $end : READ_BLOCK;
            my $got = $want ? sysread $fh, $block, $want, $keep : 0;
            defined $got or die sprintf(ERR_OPEN, $name, $!);
            $got ? ($end += $got) : ($eof = 1);
        }
        last if $pos >= $end;
        die sprintf(ERR_TOO_FAR, $name, $pos) if $pos > MAX_OFFSET;
        if ($end - $pos < 4) {
            # The volume ends inside this header: its comp_size makes it
            # longer than what is left, so it is the last entry.
            my $id = unpack 'v', substr($block, $pos - $base) . "\0";
            $mapFile .= pack 'v V', $id, $volume_bits | $pos;
            last;
        }
        # Every header that lies whole in this block, up to the largest
        # offset a map entry can hold.
        my $stop = $end - 4 < MAX_OFFSET ? $end - 4 : MAX_OFFSET;
        while ($pos <= $stop) {
            my ($id, $comp_size) = unpack 'v v', substr $block, $pos - $base, 4;
            $mapFile .= pack 'v V', $id, $volume_bits | $pos;
            $pos += $comp_size + 4;
        }
    }
    close $fh;
}

# Opens a volume for reading; returns the handle and the volume's length.
# Anything but a regular file (a named pipe, a device, a directory; also
# behind a symbolic link) is refused before it is opened, so that the open
# never waits and nothing endless is read, and again on the open handle in
# case the name was swapped in between (the open does not wait either way).
sub _open_volume {
    my ($name) = @_;
    my @st = stat $name or die sprintf(ERR_OPEN, $name, $!);
    _refuse_unless_regular($name, $st[2]);
    sysopen(my $fh, $name, O_RDONLY | O_NONBLOCK_IF_ANY | O_BINARY_IF_ANY)
        or die sprintf(ERR_OPEN, $name, $!);
    @st = stat $fh or die sprintf(ERR_OPEN, $name, $!);
    _refuse_unless_regular($name, $st[2]);
    die sprintf(ERR_TOO_LONG, $name, $st[7]) if $st[7] > MAX_VOLUME;
    return ($fh, $st[7]);
}

# The refusal reads as a die's message does, with its location, and ends
# with its own status: a die would end with whatever system error number
# the calls before it left behind.
sub _refuse_unless_regular {
    my ($name, $mode) = @_;
    return if S_ISREG($mode);
    my $why;
    if (S_ISDIR($mode)) {
        local $! = EISDIR;
        $why = "$!";
    }
    else {
        my $kind = S_ISFIFO($mode) ? 'a named pipe'
                 : S_ISCHR($mode)  ? 'a character device'
                 : S_ISBLK($mode)  ? 'a block device'
                 : S_ISSOCK($mode) ? 'a socket'
                 :                   'a special file';
        $why = sprintf ERR_NOT_FILE, $kind;
    }
    warn sprintf(ERR_OPEN, $name, $why);
    exit EXIT_NOT_FILE;
}

# Writes the collected map entries and the terminator to a new file. The
# file is created only if nothing of its name exists (nothing is written to
# or through what appeared there since the start), and a failed write takes
# the partial file away again.
sub writeMap {
    my ($map_name) = @_;
    printf STDOUT MSG_CREATING, $map_name;
    # Without this a file-size limit would kill the process mid-write.
    $SIG{XFSZ} = 'IGNORE' if exists $SIG{XFSZ};
    sysopen(my $fh, $map_name,
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW_IF_ANY | O_BINARY_IF_ANY, 0666)
        or die sprintf(ERR_CREATE, $map_name, $!);
    $mapFile .= MAP_TERMINATOR;
    my $error = _write_all($fh, $mapFile);
    close $fh or $error //= "$!";
    if (defined $error) {
        unlink $map_name;
        die sprintf(ERR_WRITE, $map_name, $error);
    }
    $mapFile = '';
}

# Writes all of $data; returns undef, or the system's error text.
sub _write_all {
    my ($fh, $data) = @_;
    my $done = 0;
    while ($done < length $data) {
        my $wrote = syswrite $fh, $data, length($data) - $done, $done;
        return "$!" if !defined $wrote;
        $done += $wrote;
    }
    return undef;
}
