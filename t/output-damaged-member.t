#!/usr/bin/perl
# The output mode checks every member of its input archive against the
# member's checksum while it copies: a damaged member is refused with one
# line naming it and a status other than 0, and nothing is written.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use PackedReader qw(product_or_skip isolated_work slurp spew listing);
use QevRun qw(run_cmd);

my $RAW = product_or_skip('qevl-raw');
my $work = isolated_work();

# An application archive with a stored and a deflated member.
my $zip = Archive::Zip->new;
$zip->addString("---\ndist_name: app\n", 'META.yml');
$zip->addString("print qq{packed app\\n};\n" x 40, 'script/main.pl')
    ->desiredCompressionMethod(COMPRESSION_DEFLATED);
$zip->addString("package Stored;\n1;\n", 'lib/Stored.pm')
    ->desiredCompressionMethod(COMPRESSION_STORED);
$zip->writeToFileNamed("$work/app.qev") == AZ_OK or die 'cannot write app.qev';
my $intact = slurp("$work/app.qev");

# Where a member's data starts in the archive, and its central entry.
my $read = Archive::Zip->new("$work/app.qev") or die 'cannot read app.qev';
sub data_at {
    my ($name) = @_;
    my $at = $read->memberNamed($name)->localHeaderRelativeOffset;
    my ($n, $x) = unpack 'v v', substr($intact, $at + 26, 4);
    return $at + 30 + $n + $x;
}
sub central_at { return index $intact, "PK\001\002", index($intact, "PK\001\002") + $_[0] }

my @cases = (
    { name => 'a byte of a stored member', member => 'lib/Stored.pm',
      damage => sub { substr(${ $_[0] }, data_at('lib/Stored.pm') + 3, 1) ^= 'A' } },
    { name => 'a byte of a deflated member', member => 'script/main.pl',
      damage => sub { substr(${ $_[0] }, data_at('script/main.pl') + 10, 1) ^= "\x55" } },
    { name => 'the checksum in a central entry', member => 'lib/Stored.pm',
      damage => sub {
          my $at = rindex ${ $_[0] }, "PK\001\002";    # the last entry: lib/Stored.pm
          substr(${ $_[0] }, $at + 16, 1) ^= "\x01";
      } },
);

mkdir "$work/out";
my $r = run_cmd(command => [$RAW, '-q', "-O$work/out/prog", "$work/app.qev"], dir => $work);
is_deeply [@$r{qw(exit err)}], [0, ''], 'the intact archive is packed';
unlink "$work/out/prog" or die $!;

for my $case (@cases) {
    subtest $case->{name} => sub {
        unlink glob "$work/out/* $work/out/.*";
        my $bytes = $intact;
        $case->{damage}->(\$bytes);
        spew("$work/bad.qev", $bytes);
        my $r = run_cmd(command => [$RAW, '-q', "-O$work/out/prog", "$work/bad.qev"], dir => $work);
        isnt $r->{exit}, 0, 'a status other than 0';
        is $r->{err}, qq{qev.pl: member "$case->{member}" of '$work/bad.qev' is damaged }
            . "(its data does not match its checksum); nothing written\n", 'one line naming the member';
        is listing("$work/out"), '', 'nothing written';
    };
}

done_testing;
