#!/usr/bin/perl
# The bootstrap keeps the parts that a warm start never compiles (the cold
# half, the part for "shlib/" libraries) as text after its __END__ line, each
# under a line naming the number it starts at. Whether the front-end hands
# that text over or a plain perl reads it from the file (after the program
# changed directory, too), each sub compiled from it must say the line its
# code stands at in the bootstrap's own numbering (its "#line" directives, and
# those numbers after __END__), as the subs compiled with the rest do.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP slurp spew product_or_skip isolated_work);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

# The number of each line of the bootstrap, and its text.
my (%text_at, $number);
my $after_end = 0;
for my $line (split /\n/, slurp("$TOP/loader/qev.pl")) {
    $number++;
    if (!$after_end and $line =~ /\A#line (\d+)\z/) { $number = $1 - 1; next }
    if ($line eq '__END__') { $after_end = 1; next }
    if ($after_end and $line =~ /\A#__qev_pl .*, line (\d+)\z/) { $number = $1 - 1; next }
    $text_at{$after_end}{$number} = $line;
}

# Each sub's first statement: where perl says it is.
spew("$work/lines.pl", <<'PL');
require B;
chdir '/';
__qev_pl::_compile_text(__qev_pl::_text_after_end($_)) for 'cold half', 'shlib part';
for my $sub (@ARGV) {
    my $op = B::svref_2object(\&{"__qev_pl::$sub"})->START;
    $op = $op->next until $op->isa('B::COP');
    print "$sub ", $op->line, "\n";
}
PL
my @subs = (
    { sub => '_damaged',     after_end => 1, first => qr/^\s+my \(\$what\) = \@_;/ },
    { sub => '_place_shlib', after_end => 1, first => qr/^\s+my \(\$entry, \$base, \$ext\) = \@_;/ },
    { sub => '_record_hook', after_end => 0, first => qr/^\s+my \(undef, \$name\) = \@_;/ },
);
my @args = map { $_->{sub} } @subs;

my $packed = "$work/lines";
my $r = run_cmd(command => [$^X, "$TOP/tools/qevc", '--qevl', $QEVL, '-o', $packed, "$work/lines.pl"]);
is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});
my %runs = (
    'the front-end' => run_cmd(command => [$packed, @args]),
    'a plain perl'  => run_cmd(command => [$^X, "-I$TOP/lib", "$TOP/loader/qev.pl", 'lines.pl', @args],
                               dir => $work),
);
for my $how (sort keys %runs) {
    my $run = $runs{$how};
    is $run->{exit}, 0, "$how: the parts compiled" or diag $run->{err};
    my %said = $run->{out} =~ /^(\w+) (\d+)$/mg;
    for my $s (@subs) {
        like $text_at{ $s->{after_end} }{ $said{ $s->{sub} } // -1 } // '', $s->{first},
            "$how: $s->{sub} says the line its first statement stands at";
    }
}

# Read from standard input, the bootstrap has no file to take the parts
# from: it says so when it first needs one.
my $stdin = run_cmd(command => ['/bin/sh', '-c', 'exec "$@" < "$0"', "$TOP/loader/qev.pl",
                                $^X, "-I$TOP/lib", '-', 'lines.pl', @args], dir => $work);
isnt $stdin->{exit}, 0, 'from standard input: fails';
is $stdin->{err}, "qev.pl: the cold half is missing after __END__ (run this script from its file)\n",
    'from standard input: one line saying why';

done_testing;
