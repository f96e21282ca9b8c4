#!/usr/bin/perl
# The strict and warnings pragmas compiled ahead: a folded text compiles to
# the same code as the original, with the same hints and warning bits on
# every statement, the same lines, and without strict.pm and warnings.pm;
# on made-up texts and on every runtime module.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use File::Find ();
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use QEV::Filter::FoldPragmas;
use QevRun qw(run_cmd);

{
    package Folded::Registered;
    use warnings::register;
}

my $LIB = "$FindBin::Bin/../lib";
my $work = tempdir(CLEANUP => 1);

sub fold {
    my ($text) = @_;
    my $returned = QEV::Filter::FoldPragmas->new->apply(\$text);
    die "apply returned another text than it left\n" if $returned ne $text;
    return $text;
}

sub spew {
    my ($path, $text) = @_;
    (my $dir = $path) =~ s{/[^/]+\z}{};
    make_path($dir);
    open my $fh, '>', $path or die "$path: $!";
    print $fh $text;
    close $fh or die "$path: $!";
}

# Loads FILES (paths under the library directories DIRS) in a fresh perl,
# then prints every op of every sub they define, each state op with its
# line, hints and warning bits; and the pragma modules loaded.
my $DUMP = <<'DUMP';
my @files = @ARGV;
require $_ for @files;
my $pragmas = join ' ', grep { $INC{$_} } qw(strict.pm warnings.pm);
require B;
my %mine = map { ($INC{$_} => $_) } @files;
my (@out, %seen);
my $walk;
$walk = sub {
    my ($op, $depth) = @_;
    return unless $$op;
    my $line = ('  ' x $depth) . $op->name;
    if ($op->isa('B::COP')) {
        my $bits = $op->warnings;
        $line .= sprintf ' line %d hints %x warnings %s', $op->line, $op->hints,
            $bits->isa('B::SPECIAL') ? "special $$bits" : unpack('H*', $bits->PV);
    }
    push @out, $line;
    if ($op->flags & B::OPf_KIDS()) {
        for (my $kid = $op->first; $$kid; $kid = $kid->sibling) { $walk->($kid, $depth + 1) }
    }
};
my @stashes = ('main::');
while (defined(my $stash = shift @stashes)) {
    for my $name (sort keys %$stash) {
        my $full = $stash eq 'main::' ? $name : "$stash$name";
        if ($name =~ /::\z/) { push @stashes, $full unless $seen{$full}++ or $full eq 'main::main::'; next }
        next unless defined &{$full};
        my $cv = B::svref_2object(\&{$full});
        next unless $mine{$cv->FILE} and ${ $cv->ROOT };
        push @out, "sub $full in $mine{$cv->FILE}";
        $walk->($cv->ROOT, 1);
    }
}
print "$_\n" for @out;
print "PRAGMAS $pragmas\n";
DUMP
spew("$work/dump.pl", $DUMP);

sub dump_of {
    my ($dirs, @files) = @_;
    my $r = run_cmd(command => [$^X, (map {"-I$_"} @$dirs), "$work/dump.pl", @files]);
    die "dumping @files failed: $r->{err}" if $r->{exit} or $r->{err} ne '';
    my ($pragmas) = $r->{out} =~ s/^PRAGMAS ?(.*)\n//m ? $1 : die "no PRAGMAS line\n";
    return ($r->{out}, $pragmas);
}

my $STATEMENT = qr/^\s*(?:use|no)\s+(?:strict|warnings)\b/m;

subtest 'made-up texts' => sub {
    my @TEXTS = (
        [plain => 1, "use strict;\nuse warnings;\nsub f { my \$x = shift; return \$x + 1 }\n1;\n"],
        ['lists, comments, nesting' => 6, <<'TEXT'],
package Folded::Lists;
use strict;
use warnings;    # all of them
no warnings 'once';
sub a {
    no strict 'refs';
    return ${"main::x"};
}
sub b {
    no warnings qw(numeric uninitialized);
    my $n = 0 + $_[0];
    {
        use warnings 'numeric';
        $n += 1;
    }
    if ($n) {
        no warnings "redefine";
        *b = sub { 1 };
    }
    return $n;
}
sub c {
    use strict 'vars';
    our $y;
    return $y;
}
1;
TEXT
        ['strict only, a part of it' => 1, "no strict 'refs';\nuse strict qw(subs vars);\nsub d { return &{'e'} }\n1;\n"],
        ['warnings without strict' => 2, "use warnings;\nsub f {\n    no warnings;\n    my \$u; return \$u + 1;\n}\n1;\n"],
    );
    for my $case (@TEXTS) {
        my ($name, $blocks, $text) = @$case;
        (my $file = "Folded/$name.pm") =~ s/[^\w\/.]/_/g;
        spew("$work/original/$file", $text);
        my $folded = fold($text);
        spew("$work/folded/$file", $folded);
        is_deeply [$folded =~ tr/\n//, scalar(() = $folded =~ /$STATEMENT/g), scalar(() = $folded =~ /BEGIN \{/g)],
            [$text =~ tr/\n//, 0, $blocks],
            "$name: every pragma statement folded within its lines, one block for statements on following lines";
        my ($original, $before) = dump_of(["$work/original"], $file);
        my ($after, $pragmas) = dump_of(["$work/folded"], $file);
        is $after, $original, "$name: the same code, hints and warning bits";
        is $pragmas, '', "$name: neither pragma module loaded";
    }

    # Forms that are not a plain list stay as they are, and so does a
    # category that a module of this process registered (it does not exist
    # yet when the folded module is compiled at a start).
    my $other = "use warnings FATAL => 'all';\nuse strict \"refs\", 'vars';\nBEGIN { no warnings; 1 }\n"
        . "no warnings qw(once Folded::Registered);\n"
        . "  use strict;  # indented\n__END__\nuse warnings;\n";
    my $left = quotemeta "use warnings FATAL => 'all';\nuse strict \"refs\", 'vars';\nBEGIN { no warnings; 1 }\n"
        . "no warnings qw(once Folded::Registered);\n";
    like fold($other), qr/\A$left  BEGIN \{[^\n]*\}  # indented\n__END__\nuse warnings;\n\z/,
        'other lists, a registered category, a statement not first on its line and the text after __END__ left alone; an indented one folded';
};

subtest 'the runtime modules' => sub {
    my @files;
    File::Find::find({ no_chdir => 1, wanted => sub { push @files, $1 if m{\A\Q$LIB\E/(QEV(?:\.pm|/.+\.pm))\z} } },
        "$LIB/QEV.pm", "$LIB/QEV");
    @files = sort @files;
    for my $file (@files) {
        open my $in, '<', "$LIB/$file" or die "$LIB/$file: $!";
        my $text = do { local $/; <$in> };
        spew("$work/runtime/$file", fold($text));
    }
    # The modules every start compiles come first: the others need them.
    my @order = ('QEV.pm', 'QEV/Archive.pm', grep { !m{\AQEV(?:/Archive)?\.pm\z} } @files);
    my ($original) = dump_of([$LIB], @order);
    my ($folded) = dump_of(["$work/runtime", $LIB], @order);
    ok length $original > 10_000, 'the dump covers the subs';
    is $folded, $original, 'the folded modules compile to the same code, hints and warning bits';
    my ($pragmas) = (dump_of(["$work/runtime", $LIB], 'QEV/Archive.pm'))[1];
    is $pragmas, '', 'a folded module that loads no other one loads neither pragma module';
};

done_testing;
