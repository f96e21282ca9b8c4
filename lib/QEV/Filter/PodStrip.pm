package QEV::Filter::PodStrip;
# Removes POD documentation from a module's text while keeping the line
# numbers of the remaining code: each POD block, with its "=cut" line,
# becomes a "#line N" directive that gives the next line the number it had.
# A "#line 1" directive naming the source file goes in front, so that
# messages name the file the text came from. A __DATA__ section is never
# touched.
use strict;
use warnings;
use QEV::Filter ();

our @ISA = ('QEV::Filter');
our $VERSION = '0.01';

# Commands that open a POD block; at the very start of a text "=cut" counts
# too.
my $POD_START = qr/=(?:head\d|pod|begin|item|over|for|back|end)\b/;
my $POD_FIRST = qr/\A=(?:head\d|pod|begin|item|over|for|back|end|cut)\b/;

# $filter->apply(\$text, $filename): edits the text in place (and returns it).
sub apply {
    my ($self, $ref, $filename) = @_;
    my $text = $$ref;

    # A byte order mark would no longer be the first bytes once the line
    # directive is in front, and the interpreter refuses one anywhere else;
    # it carries no meaning for the compiler, so it goes.
    $text =~ s/\A\xEF\xBB\xBF//;

    my $data = '';
    if ($text =~ /^__DATA__\r?\n/m) {
        $data = substr $text, $-[0];
        substr($text, $-[0]) = '';
    }

    my $line = 1;
    if ($text =~ $POD_FIRST) {
        $text = "\n$text";
        $line = 0;
    }
    $text =~ s{(.*?\n)($POD_START.*?(?:\n=cut[ \t]*|\z))(\r?\n)?}{
        my ($before, $pod, $break) = ($1, $2, $3 // '');
        $line += ($before . $pod . $break) =~ tr/\n//;
        "$before#line $line$break"
    }gse;

    # An "=encoding" line outside the blocks becomes an empty line. The line
    # breaks it swallows stay, so the lines after it keep their numbers; and
    # a "=cut" line right after it goes with it, since on its own that line
    # would open a POD block and hide the code after it.
    $text =~ s{^=encoding\s+\S+\s*$(?:\n=cut[ \t]*(?=\r?\n|\z))?}{"\n" x ($& =~ tr/\n//)}mge;

    if (defined $filename && length $filename) {
        if ($text =~ /\A#!/) {
            $text =~ s{\A([^\n]*)(\n|\z)}{$1\n#line 2 "$filename"$2};
        }
        else {
            $text = qq{#line 1 "$filename"\n$text};
        }
    }

    # A block that ran to the end of the text leaves its directive without a
    # line break; __DATA__ must start a line of its own.
    $text .= "\n" if length $data && length $text && $text !~ /\n\z/;
    $$ref = $text . $data;
    return $$ref;
}

1;
