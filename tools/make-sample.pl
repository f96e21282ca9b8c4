#!/usr/bin/perl
# Writes a small sample SCI0 game directory: three resource volumes (one of
# them named in capitals, as games copied from DOS media often are) and a
# configuration file that the map rebuilder skips. No resource map: making
# one is the rebuilder's job.
#
#   perl tools/make-sample.pl DIR
#
# DIR is created if missing; files already there are never overwritten.
use strict;
use warnings;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);

my %TYPE = (view => 0, pic => 1, script => 2, text => 3, sound => 4, vocab => 6, font => 7);

# Volume file name => its entries: [type, number, compression method, data].
# Method 0 stores the data as is; for the others the stored bytes stand for
# a larger resource, as compressed data would.
my @VOLUMES = (
    'resource.001' => [
        [script => 0,   0, bytes(0x51, 640)],
        [vocab  => 0,   0, join("\0", qw(look open take talk walk)) . "\0"],
        [font   => 0,   0, bytes(0x0F, 1540)],
        [view   => 0,   1, bytes(0x22, 912)],
        [pic    => 1,   1, bytes(0xF0, 3200)],
        [text   => 1,   0, "Welcome to the sample game.\0You see nothing special.\0"],
        [script => 1,   0, bytes(0x73, 1210)],
    ],
    'RESOURCE.002' => [
        [view   => 1,   1, bytes(0x44, 2048)],
        [view   => 2,   0, bytes(0x45, 506)],
        [pic    => 2,   2, bytes(0xF1, 5000)],
        [sound  => 1,   0, bytes(0x08, 777)],
        [script => 2,   0, bytes(0x91, 333)],
    ],
    'resource.003' => [
        [sound  => 2,   0, bytes(0x09, 1999)],
        [pic    => 100, 2, bytes(0xF2, 4444)],
        [view   => 100, 0, bytes(0x46, 64)],
    ],
);

my $CONFIG = "videoDrv = VGA320.DRV\nsoundDrv = STD.DRV\nmouseDrv = STD.DRV\n";

_main(@ARGV);

sub _main {
    my ($dir) = @_;
    die "Usage: make-sample.pl DIR\n" if !defined $dir || @_ != 1;
    -d $dir or mkdir $dir or die "make-sample.pl: could not create $dir: $!\n";
    for (my $i = 0; $i < @VOLUMES; $i += 2) {
        my ($name, $entries) = @VOLUMES[$i, $i + 1];
        write_new("$dir/$name", join '', map { entry(@$_) } @$entries);
    }
    write_new("$dir/resource.cfg", $CONFIG);
}

# One resource entry: id, comp_size, decomp_size, method, stored data.
sub entry {
    my ($type, $number, $method, $data) = @_;
    my $decomp_size = $method ? 2 * length($data) + 37 : length $data;
    return pack('v v v v', $TYPE{$type} << 11 | $number, length($data) + 4,
                $decomp_size, $method) . $data;
}

# $length bytes that look like resource data: a fixed lead byte, then a
# deterministic pseudo-random run.
sub bytes {
    my ($lead, $length) = @_;
    my $state = $lead * 2654435761 % 4294967296 || 1;
    my $data = chr $lead;
    while (length $data < $length) {
        $state = ($state * 1103515245 + 12345) % 2147483648;
        $data .= chr(($state >> 16) & 0xFF);
    }
    return $data;
}

sub write_new {
    my ($path, $content) = @_;
    sysopen(my $fh, $path, O_WRONLY | O_CREAT | O_EXCL, 0666)
        or die "make-sample.pl: could not create $path: $!\n";
    binmode $fh;
    print {$fh} $content or die "make-sample.pl: could not write $path: $!\n";
    close $fh or die "make-sample.pl: could not write $path: $!\n";
}
