#!/usr/bin/perl
# Config is compiled on a warm start only for a program that uses it: the
# runtime takes the interpreter's version, architecture name and library
# extension from the front-end, which has them as Config has them. Perl's
# library directory (privlib, privlibexp) becomes the extraction's lib/
# only when the archive carries data files there (files that are neither
# Perl code nor native libraries or autoloaded code under auto/; auto/share/
# holds data); otherwise Config says what it says under perl.
use strict;
use warnings;
use Config;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw(product_or_skip isolated_work make_zip spew);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();
mkdir "$work/tmp", 0700;
my %env = (TMPDIR => "$work/tmp");

subtest 'the front-end has the values that the runtime took from Config' => sub {
    spew("$work/values.pl", <<'PROBE');
print join('|', map { Internals::QEV::config($_) // 'undef' } qw(version archname dlext privlibexp)), "\n";
PROBE
    my $r = run_cmd(command => [$QEVL, 'values.pl'], dir => $work, env => \%env);
    is $r->{exit}, 0, 'runs' or diag $r->{err};
    is $r->{out}, join('|', @Config{qw(version archname dlext)}, 'undef') . "\n",
        'version, archname and dlext as Config has them; nothing for other names';
};

my $PROBE = <<'PROBE';
print 'AT_START=<', ($INC{'Config.pm'} ? 'Config' : ''), ">\n";
require Config;
my $lib = $Config::Config{privlibexp};
print 'PRIVLIB=<', (index($lib, "$ENV{QEV_TEMP}/inc-") == 0 ? 'extraction' : $lib), ">\n";
PROBE

my @CASES = (
    { name => 'no lib/ at all', members => [], privlib => $Config{privlibexp} },
    { name => 'only modules', members => ['lib/Foo.pm' => "package Foo; 1;\n", 'lib/Foo/Bar.pl' => "1;\n"],
      privlib => $Config{privlibexp} },
    { name => 'a library and autoloaded code under auto/',
      members => ['lib/auto/Foo/Foo.so' => 'not really', 'lib/auto/Foo/autosplit.ix' => "1;\n"],
      privlib => $Config{privlibexp} },
    { name => 'a data file', members => ['lib/Foo.pm' => "1;\n", 'lib/pod/foo.pod' => "=head1 NAME\n"],
      privlib => 'extraction', config => 'Config' },
    { name => 'a shared data file under auto/share/',
      members => ['lib/auto/share/dist/Foo/data.txt' => "data\n"], privlib => 'extraction', config => 'Config' },
);

for my $case (@CASES) {
    my $n = $case->{name} =~ tr/a-zA-Z/_/cr;
    my $app = make_zip("$work/$n.qev", 'script/main.pl' => $PROBE, @{ $case->{members} });
    my $prog = "$work/$n";
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$prog", $app], dir => $work);
    is $r->{exit}, 0, "$case->{name}: packed" or next;
    for my $start ('cold', 'warm') {
        $r = run_cmd(command => [$prog], dir => $work, env => \%env);
        is $r->{exit}, 0, "$case->{name}, $start: runs" or diag $r->{err};
        my ($at_start) = $r->{out} =~ /^AT_START=<(.*)>$/m;
        my ($privlib) = $r->{out} =~ /^PRIVLIB=<(.*)>$/m;
        # Config is compiled at the start only to point privlib at the data.
        is $at_start, $case->{config} // '', "$case->{name}, $start: Config "
            . ($case->{config} ? 'compiled at the start' : 'not compiled before the program asks')
            if $start eq 'warm';
        is $privlib, $case->{privlib}, "$case->{name}, $start: privlibexp";
    }
}

done_testing;
