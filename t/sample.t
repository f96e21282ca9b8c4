#!/usr/bin/perl
# The built-in sample: generated, rebuilt and listed, as the demo does.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use VostrelTest qw($LIST $MAKE_SAMPLE files_in run);

my $dir = tempdir(CLEANUP => 1) . '/game';
my $made = run(script => $MAKE_SAMPLE, dir => '/', args => [$dir]);
is_deeply [@$made{qw(exit out err)}], [0, '', ''], 'the sample is written quietly';
is files_in($dir), 'RESOURCE.002 resource.001 resource.003 resource.cfg', 'its files';

my $rebuilt = run(dir => $dir, args => ['resource.map']);
is $rebuilt->{exit}, 0, 'rebuild: status 0';
is $rebuilt->{out}, "Processing resource.001\nProcessing RESOURCE.002\n"
                  . "Processing resource.003\nSkipping resource.cfg\n"
                  . "Creating new map file (resource.map) \n", 'rebuild: output';

my $listed = run(script => $LIST, dir => $dir, args => ['resource.map']);
is $listed->{exit}, 0, 'listing: status 0';
my @lines = split /\n/, $listed->{out};
is scalar(@lines), 15, 'listing: one line per entry';
is scalar(grep { !/\A[a-z]+ +\d+  volume +[123]  offset 0x[0-9A-F]{7}\z/ } @lines), 0,
    'listing: every line names type, number, volume 1 to 3 and offset';
my %types = map { /\A(\w+)/ ? ($1 => 1) : () } @lines;
ok $types{$_}, "listing: the sample has a $_ resource" for qw(view pic script sound);
like $lines[0], qr/\Ascript +0  volume  1  offset 0x0000000\z/, 'listing: the first entry';

my $again = run(script => $MAKE_SAMPLE, dir => '/', args => [$dir]);
isnt $again->{exit}, 0, 'the generator never overwrites a file';
like $again->{err}, qr/\Amake-sample\.pl: could not create \Q$dir\E\/resource\.001: File exists\n\z/,
    'and says which one';
my $nowhere = run(script => $MAKE_SAMPLE, dir => '/', args => ["$dir/no/such"]);
like $nowhere->{err}, qr/\Amake-sample\.pl: could not create \Q$dir\E\/no\/such: No such file or directory\n\z/,
    'a directory that cannot be made: the error';
isnt $nowhere->{exit}, 0, 'and a status not 0';
my $usage = run(script => $MAKE_SAMPLE, dir => '/', args => []);
is_deeply [$usage->{exit} != 0, $usage->{err}], [1, "Usage: make-sample.pl DIR\n"],
    'the generator without a directory: usage';

done_testing;
