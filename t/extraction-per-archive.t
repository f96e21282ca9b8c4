#!/usr/bin/perl
# Each archive has an extraction of its own. With an option before the
# archive, qevl runs archives in its own private directory, which they all
# share: a run must still get its own archive's modules, also after the
# archive was rebuilt under the same name.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw(product scratch run seen make_zip);

my $QEVL = product('qevl');
my $t    = scratch();
mkdir "$t/$_" or die $! for qw(a1 a2);

sub archive {
    my ($where, $which) = @_;
    return make_zip("$t/$where/app.qev",
        'script/main.pl' => "use Which;\nprint 'WHICH=<', Which::which(), \">\\n\";\n"
                          . "print \"FROM=<\$INC{'Which.pm'}>\\n\";\nprint \"TEMP=<\$ENV{QEV_TEMP}>\\n\";\n",
        'lib/Which.pm'   => "package Which;\nsub which { '$which' }\n1;\n",
    );
}

# Run in order, one TMPDIR for all: a step with `build` writes the archive
# first; every step expects the content it names.
my @steps = (
    { name => 'the first archive',                  where => 'a1', build => 'one',   options => ['-q'] },
    { name => 'a second archive of the same name',  where => 'a2', build => 'two',   options => ['-q'] },
    { name => 'the first one again',                where => 'a1', expect => 'one',  options => ['-q'] },
    { name => 'the first one rebuilt',              where => 'a1', build => 'three', options => ['-q'] },
    { name => 'the second one, without options',    where => 'a2', expect => 'two',  options => [] },
);
my %shared;
for my $step (@steps) {
    archive($step->{where}, $step->{build}) if $step->{build};
    my $r = run(command => [$QEVL, @{ $step->{options} }, "$step->{where}/app.qev"], tmp => $t, dir => $t);
    my ($temp) = @{ seen($r->{out}, 'TEMP') };
    $temp //= '';
    my ($from) = @{ seen($r->{out}, 'FROM') };
    is_deeply [$r->{exit}, seen($r->{out}, 'WHICH')], [0, [$step->{build} // $step->{expect}]],
        "$step->{name}: its own module" or diag $r->{err};
    like $from // '', qr{\A\Q$temp\E/inc-[0-9a-f]{8}/lib/Which\.pm\z}, "$step->{name}: from an extraction";
    $shared{$temp}++ if @{ $step->{options} };
}
is scalar(keys %shared), 1, 'the runs with an option shared one private directory';

done_testing;
