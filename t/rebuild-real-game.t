#!/usr/bin/perl
# A real game: the map rebuilt from its volume is the map it ships with.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Copy qw(copy);
use VostrelTest qw($FIXTURE fixture_missing game read_file run);

my $fixture = $FIXTURE;
my $no_fixture = fixture_missing();
plan skip_all => $no_fixture if defined $no_fixture;

my $dir = game();
copy("$fixture/resource.001", "$dir/resource.001") or die "copy: $!";
my $r = run(dir => $dir, args => ['resource.map']);
is $r->{exit}, 0, 'status 0';
is $r->{err}, '', 'nothing on standard error';
is $r->{out}, "Processing resource.001\nCreating new map file (resource.map) \n",
    'standard output';
my ($rebuilt, $shipped) = map { read_file($_) } "$dir/resource.map", "$fixture/resource.map";
is length $rebuilt, length $shipped, 'same length (113 entries and the terminator)';
ok $rebuilt eq $shipped, 'byte for byte the shipped map';

done_testing;
