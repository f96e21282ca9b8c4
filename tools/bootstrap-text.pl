#!/usr/bin/perl
# The bootstrap as the front-end carries it, in two texts:
#
#   perl tools/bootstrap-text.pl SCRIPT RUN_OUT AFTER_END_OUT
#
# RUN_OUT: what the interpreter is given to run, the script up to its
# __END__ line, with the text of each comment line left out (the line
# itself stays, empty, so that every line keeps its number; "#line"
# directives and the first line stay whole). The interpreter copies this
# text and reads it on every start. AFTER_END_OUT: the text after the
# __END__ line as it stands (the parts compiled on demand), read only when
# one of them is needed; empty without an __END__ line.
use strict;
use warnings;

@ARGV == 3 or die "usage: $0 SCRIPT RUN_OUT AFTER_END_OUT\n";
my ($script, $run_out, $after_out) = @ARGV;

open my $in, '<:raw', $script or die "$0: cannot read $script: $!\n";
my $text = do { local $/; <$in> } // '';
close $in;

my ($run, $after) = $text =~ /\A(.*?^__END__\n)(.*)\z/ms ? ($1, $2) : ($text, '');
my @lines = split /^/m, $run;
for my $i (1 .. $#lines) {
    $lines[$i] = "\n" if $lines[$i] =~ /\A[ \t]*#/ and $lines[$i] !~ /\A#line\s+\d/;
}
die "$0: $script holds a NUL byte\n" if index($text, "\0") >= 0;

for ([$run_out, join('', @lines)], [$after_out, $after]) {
    my ($path, $bytes) = @$_;
    open my $out, '>:raw', "$path.tmp" or die "$0: cannot write $path: $!\n";
    print {$out} $bytes or die "$0: cannot write $path: $!\n";
    close $out or die "$0: cannot write $path: $!\n";
    rename "$path.tmp", $path or die "$0: cannot write $path: $!\n";
}
