#!/usr/bin/perl
# The packed vostrel on a host without Perl (tools/noperl-sandbox): it
# passes the rebuilder's own tests (and the packed vostrel-list the
# listing's), rebuilds the sample game's map as the script does, and
# answers a reuse request with the refusal.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use TAP::Parser;
use VostrelTest qw($MAKE_SAMPLE entry map_of game read_file files_in run packed_unavailable
                   fixture_missing);

my $why = packed_unavailable();
plan skip_all => $why if defined $why;

# The rebuilder's tests, run again with every rebuild done by the packed
# program in the sandbox. Skipped subtests are allowed (they say why);
# a file that skips as a whole, fails or dies is not. Only the real game's
# test is skipped here, with its reason, where its fixture is missing (a
# fresh clone); where the fixture is, it must run.
my %needs = ('rebuild-real-game.t' => fixture_missing());
for my $file (qw(rebuild-map.t rebuild-errors.t rebuild-real-game.t sample.t list.t)) {
    SKIP: {
        skip "$file: $needs{$file}", 1 if defined $needs{$file};
        local $ENV{VOSTREL_UNDER_TEST} = 'packed';
        my $parser = TAP::Parser->new({ exec => [$^X, "$FindBin::Bin/$file"] });
        my (@lines, @skipped);
        while (my $result = $parser->next) {
            push @lines, $result->as_string;
            push @skipped, $result->as_string if $result->is_test && $result->has_skip;
        }
        my $passed = !$parser->has_problems && !$parser->skip_all && $parser->tests_run > 0;
        ok $passed, "$file passes with the packed vostrel"
            or diag join "\n", "exit " . $parser->exit . ", wait " . $parser->wait, @lines;
        note "$file: $_" for @skipped;
    }
}

# From here on the packed program runs in the sandbox for these tests too.
local $VostrelTest::UNDER_TEST = 'packed';

subtest 'the sample game as a user sees it: the same map as the script' => sub {
    my $made = tempdir(CLEANUP => 1) . '/game';
    my $gen = run(script => $MAKE_SAMPLE, dir => '/', args => [$made]);    # host perl
    is $gen->{exit}, 0, 'the sample is written' or return;
    my %copy;
    for my $how (qw(script packed)) {
        $copy{$how} = game(map { ($_ => read_file("$made/$_")) } split ' ', files_in($made));
    }
    my $script = do {
        local $VostrelTest::UNDER_TEST = 'script';
        run(dir => $copy{script}, args => ['resource.map']);
    };
    my $packed = run(dir => $copy{packed}, args => ['resource.map']);
    is_deeply [@$packed{qw(exit out err)}], [@$script{qw(exit out err)}],
        'status and output as the script\'s';
    like $packed->{out}, qr/\AProcessing resource\.001\n.*Creating new map file/s,
        'the volumes were processed';
    my ($want, $got) = map { read_file("$copy{$_}/resource.map") } qw(script packed);
    ok defined $got && length $got == 6 * 16, 'a map of 15 entries and the terminator';
    ok defined $got && $got eq $want, 'byte for byte the script\'s map';
};

subtest 'reuse: refused on request, an inherited QEV_APP_REUSE is not a request' => sub {
    my $volume = entry(0x0101, 'data') . entry(0x0202);
    my $dir = game('resource.001' => $volume);
    my $before = files_in($dir);
    my $r = run(dir => $dir, args => ['--qev-options', '--reuse', 'x']);
    is_deeply [@$r{qw(exit signal out err)}],
        [1, 0, '', "Executable was created without the --reusable option. See 'perldoc qevc'.\n"],
        '--qev-options --reuse x: the refusal on standard error, status 1';
    is files_in($dir), $before, 'and nothing written';
    for my $value ('', '1') {
        local $ENV{QEV_APP_REUSE} = $value;
        my $game = game('resource.001' => $volume);
        my $run = run(dir => $game, args => ['out.map']);
        is_deeply [@$run{qw(exit err)}], [0, ''], "QEV_APP_REUSE='$value' inherited: status 0, quiet";
        is read_file("$game/out.map"), map_of([0x0101, 1, 0], [0x0202, 1, 12]),
            "QEV_APP_REUSE='$value' inherited: the map is written";
    }
};

done_testing;
