package QEV::Filter::FoldPragmas;
# Compiles the strict and warnings pragmas of a module's text ahead: each
# statement "use strict;", "use warnings;", "no strict LIST;" or
# "no warnings LIST;" standing on a line of its own becomes a BEGIN block
# that sets the compiler's hints ($^H) and warning bits (${^WARNING_BITS})
# as the statement would, with the values this interpreter's strict.pm and
# warnings.pm give. The module is then compiled under the same strictness
# and warnings without compiling those two modules, which costs a start
# more than the runtime's own code (warnings.pm is some 600 lines). The
# packer applies it to the runtime's own modules only. Each replacement
# keeps to its line, so the line numbers stay; a statement of any other
# form (an import list that is not plain words) is left as it is.
use strict;
use warnings;
use QEV::Filter ();

our @ISA = ('QEV::Filter');
our $VERSION = '0.01';

my $WORD = qr/[A-Za-z_][\w:]*/;
# The plain import lists: 'word', "word", qw(words), or none.
my $LIST = qr/'$WORD'|"$WORD"|qw\s*\(\s*$WORD(?:\s+$WORD)*\s*\)/;
my $STATEMENT = qr/^([ \t]*)((?:use|no)[ \t]+(?:strict|warnings)(?:[ \t]+$LIST)?)[ \t]*;/m;

# The length of a set of warning bits (the interpreter's own categories).
my $BYTES = $warnings::BYTES;

# The replacement of each statement, by its text.
my %folded;

# $filter->apply(\$text): edits the text in place and returns it.
sub apply {
    my ($self, $ref) = @_;
    # Not in the text after __END__ or __DATA__, which is not compiled.
    my ($code, $rest) = $$ref =~ /\A(.*?)(^__(?:END|DATA)__\b.*)?\z/ms;
    $code =~ s/$STATEMENT/$1 . (_own_categories($2) ? _fold($2) : "$2;")/ge;
    $$ref = $code . ($rest // '');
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

# The BEGIN block that does what STATEMENT does. The effect of a pragma on
# each bit is to set it, clear it or leave it: compiled once from no bits
# and once from all of them, the statement shows which.
sub _fold {
    my ($statement) = @_;
    return $folded{$statement} //= do {
        my $strict_bits = (_effect('use strict', 0, ''))[0];
        my ($hints_set, $bits_set) = _effect($statement, 0, "\0" x $BYTES);
        my ($hints_kept, $bits_kept) = _effect($statement, $strict_bits, "\xff" x $BYTES);
        my $hints_cleared = $strict_bits & ~$hints_kept;
        my @steps = $hints_cleared ? sprintf('$^H = $^H & ~0x%x | 0x%x;', $hints_cleared, $hints_set)
            : sprintf('$^H |= 0x%x;', $hints_set);
        # Warning bits are left alone (not even given a value) unless the
        # statement changes them; unset, they are what warnings.pm takes them
        # for: all with -w, else the default ones.
        my ($none, $all) = ("\0" x $BYTES, "\xff" x $BYTES);
        if ($bits_set ne $none or $bits_kept ne $all) {
            my $bits = sprintf '(${^WARNING_BITS} // ($^W ? %s : %s))',
                _string($warnings::Bits{all}), _string($warnings::DEFAULT);
            $bits = "($bits & " . _string($bits_kept) . ')' if $bits_kept ne $all;
            $bits = "$bits | " . _string($bits_set) if $bits_set ne $none;
            push @steps, "\${^WARNING_BITS} = $bits;";
        }
        "BEGIN { @steps }";
    };
}

# ($^H, ${^WARNING_BITS}) after STATEMENT, compiled from the given ones.
sub _effect {
    my ($statement, $hints, $bits) = @_;
    my @after;
    local $@;
    eval qq{BEGIN { \$^H = $hints; \${^WARNING_BITS} = \$bits }\n$statement;\n}
        . q{BEGIN { @after = ($^H, ${^WARNING_BITS} // '') } 1}
        or die "QEV::Filter::FoldPragmas: cannot compile '$statement': $@";
    return ($after[0], substr($after[1], 0, $BYTES));
}

# A string of warning bits as a literal. Only the interpreter's own
# categories count: those that modules of this process registered
# (warnings::register) lengthen the masks, but do not exist when the
# folded module is compiled at a start.
sub _string {
    return '"' . join('', map { sprintf '\\x%02x', ord } split //, substr($_[0], 0, $BYTES)) . '"';
}

1;
