package QEV::Filter::FoldPragmas;
# Compiles the strict and warnings pragmas of a module's text ahead: each
# statement "use strict;", "use warnings;", "no strict LIST;" or
# "no warnings LIST;" that begins a line (statements on lines that follow
# each other together) becomes a BEGIN block that sets the compiler's hints
# ($^H) and warning bits (${^WARNING_BITS}) as the statements would, with
# the values this interpreter's strict.pm and warnings.pm give. The module
# is then compiled under the same strictness and warnings without compiling
# those two modules, which costs a start more than the runtime's own code
# (warnings.pm is some 600 lines). The packer applies it to the runtime's
# own modules only. The lines stay where they were, so the line numbers do;
# a statement of any other form (an import list that is not plain words) is
# left as it is.
use strict;
use warnings;
# The tables of warnings.pm are read below: loaded also when this module's
# own pragmas were folded.
use warnings ();
use QEV::Filter ();

our @ISA = ('QEV::Filter');
our $VERSION = '0.01';

my $WORD = qr/[A-Za-z_][\w:]*/;
# The plain import lists: 'word', "word", qw(words), or none.
my $LIST = qr/'$WORD'|"$WORD"|qw\s*\(\s*$WORD(?:\s+$WORD)*\s*\)/;
# A line that holds such a statement first: (indentation, statement, the
# rest of the line after its semicolon).
my $LINE = qr/\A([ \t]*)((?:use|no)[ \t]+(?:strict|warnings)(?:[ \t]+$LIST)?)[ \t]*;(.*\n?)\z/s;

# The length of a set of warning bits (the interpreter's own categories).
my $BYTES = $warnings::BYTES;

# The replacement of each run of statements, by their text; the hints that
# "use strict" sets.
my (%folded, $strict_bits);

# $filter->apply(\$text): edits the text in place and returns it. Statements
# on lines that follow each other become one BEGIN block, on the first of
# their lines; the others keep what followed their statement.
sub apply {
    my ($self, $ref) = @_;
    # Not in the text after __END__ or __DATA__, which is not compiled.
    my ($code, $rest) = $$ref =~ /\A(.*?)(^__(?:END|DATA)__\b.*)?\z/ms;
    my @lines = split /^/m, $code;
    for (my $i = 0; $i < @lines; $i++) {
        my @run;
        while ($i + @run < @lines and my @parts = $lines[$i + @run] =~ $LINE) {
            last unless _own_categories($parts[1]);
            push @run, \@parts;
        }
        next unless @run;
        my $begin = _fold(join ";\n", map { $_->[1] } @run);
        $lines[$i + $_] = $run[$_][0] . ($_ ? '' : $begin) . $run[$_][2] for 0 .. $#run;
        $i += $#run;
    }
    $$ref = join('', @lines) . ($rest // '');
    return $$ref;
}

# True unless STATEMENT names a warnings category that some module of this
# process registered (warnings::register): it does not exist yet when the
# folded module is compiled at a start, so such a statement stays.
sub _own_categories {
    my ($statement) = @_;
    return 1 unless $statement =~ /\A(?:use|no)\s+warnings\b(.*)\z/s;
    my @words = $1 =~ /($WORD)/g;
    shift @words if @words and $words[0] eq 'qw';
    return !grep { !defined $warnings::Offsets{$_} || $warnings::Offsets{$_} >= $BYTES * 8 } @words;
}

# The BEGIN block that does what STATEMENTS do. The effect of a pragma on
# each bit is to set it, clear it or leave it: compiled once from no bits
# and once from all of them, the statements show which.
sub _fold {
    my ($statements) = @_;
    return $folded{$statements} //= do {
        $strict_bits //= (_effect('use strict', 0, ''))[0];
        my ($hints_set, $bits_set) = _effect($statements, 0, "\0" x $BYTES);
        my ($hints_kept, $bits_kept) = _effect($statements, $strict_bits, "\xff" x $BYTES);
        my $hints_cleared = $strict_bits & ~$hints_kept;
        my @steps = $hints_cleared ? sprintf('$^H = $^H & ~0x%x | 0x%x;', $hints_cleared, $hints_set)
            : sprintf('$^H |= 0x%x;', $hints_set);
        # Warning bits are left alone (not even given a value) unless the
        # statements change them; unset, they are what warnings.pm takes
        # them for: all with -w, else the default ones.
        my ($none, $all) = ("\0" x $BYTES, "\xff" x $BYTES);
        if (($bits_kept & ~$bits_set) eq $none) {
            # Every bit set or cleared: the bits before do not matter.
            push @steps, '${^WARNING_BITS} = ' . _string($bits_set) . ';';
        }
        elsif ($bits_set ne $none or $bits_kept ne $all) {
            my $bits = sprintf '(${^WARNING_BITS} // ($^W ? %s : %s))',
                _string($warnings::Bits{all}), _string($warnings::DEFAULT);
            $bits = "($bits & " . _string($bits_kept) . ')' if $bits_kept ne $all;
            $bits = "$bits | " . _string($bits_set) if $bits_set ne $none;
            push @steps, "\${^WARNING_BITS} = $bits;";
        }
        "BEGIN { @steps }";
    };
}

# ($^H, ${^WARNING_BITS}) after STATEMENTS, compiled from the given ones.
sub _effect {
    my ($statements, $hints, $bits) = @_;
    my @after;
    local $@;
    eval qq{BEGIN { \$^H = $hints; \${^WARNING_BITS} = \$bits }\n$statements;\n}
        . q{BEGIN { @after = ($^H, ${^WARNING_BITS} // '') } 1}
        or die "QEV::Filter::FoldPragmas: cannot compile '$statements': $@";
    return ($after[0], substr($after[1], 0, $BYTES));
}

# A set of warning bits as a constant expression. Only the interpreter's own
# categories count: those that modules of this process registered
# (warnings::register) lengthen the masks, but do not exist when the
# folded module is compiled at a start.
sub _string {
    return "pack('H*', '" . unpack('H*', substr($_[0], 0, $BYTES)) . "')";
}

1;
