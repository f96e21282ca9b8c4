package QEV::Filter::PodStrip;
# Removes POD documentation from a module's text while keeping the line
# numbers of the remaining code: each POD block, with its "=cut" line,
# becomes a "#line N" directive that gives the next line the number it had.
# A "#line 1" directive naming the source file goes in front, so that
# messages name the file the text came from. A __DATA__ section is never
# touched.
#
# A block is POD only where perl itself takes it for POD: a line that
# begins with "=" and a letter, met where a statement may begin. A small
# lexer reads the text as perl does (strings, quote-like operators,
# here-documents, regular expressions, formats, comments) to know where
# that is; where it cannot tell, the block stays, and where it loses its
# way, the whole text stays as it is. The same lexer gives the code of a
# text without its POD, comments and quoted text (code_text).
use strict;
use warnings;
use QEV::Filter ();

our @ISA = ('QEV::Filter');
our $VERSION = '0.02';

# Commands whose block is removed where perl takes it for POD; "=encoding"
# lines are emptied (see _encoding), other commands stay as they are.
my $REMOVED = qr/=(?:head\d|pod|begin|item|over|for|back|end|cut)\b/;
# After __END__ nothing is compiled: blocks go as text, by these commands.
my $POD_START = qr/=(?:head\d|pod|begin|item|over|for|back|end)\b/;

# $filter->apply(\$text, $filename): edits the text in place (and returns it).
sub apply {
    my ($self, $ref, $filename) = @_;
    my $text = $$ref;

    # A byte order mark would no longer be the first bytes once the line
    # directive is in front, and the interpreter refuses one anywhere else;
    # it carries no meaning for the compiler, so it goes.
    $text =~ s/\A\xEF\xBB\xBF//;

    my $scan = _scan(\$text);
    my ($code, $data) = ($text, '');
    if (!defined $scan->{lost}) {
        my $cut = $scan->{data} // length $text;
        ($code, $data) = (substr($text, 0, $cut), substr($text, $cut));
        $code = _rebuild(\$code, $scan);
    }

    if (defined $filename && length $filename) {
        if ($code =~ /\A#!/) {
            $code =~ s{\A([^\n]*)(\n|\z)}{$1\n#line 2 "$filename"$2};
        }
        else {
            $code = qq{#line 1 "$filename"\n$code};
        }
    }

    # A block that ran to the end of the text leaves its directive without a
    # line break; __DATA__ must start a line of its own.
    $code .= "\n" if length $data && length $code && $code !~ /\n\z/;
    $$ref = $code . $data;
    return $$ref;
}

# The text with its POD, comments and what follows __END__ or __DATA__
# blanked (every character but the line breaks becomes a space), and the
# contents of strings, quote-like operators, regular expressions,
# here-documents and formats too, except the variables that a string
# interpolates. With keep_strings => 1 the quoted text stays. Past a point
# where the lexer lost its way the text stays as it is.
# A packing run asks for the code of each file several times: the answers
# are kept, by a digest of the text.
my %CODE_TEXT;
sub code_text {
    my ($text, %opt) = @_;
    require Digest::MD5;
    my $key = ($opt{keep_strings} ? 'strings ' : 'code ') . Digest::MD5::md5($text);
    return $CODE_TEXT{$key} //= _code_text($text, $opt{keep_strings});
}

sub _code_text {
    my ($text, $keep_strings) = @_;
    my $scan = _scan(\$text);
    my @spans = sort { $a->[0] <=> $b->[0] } @{ $scan->{spans} };
    push @spans, [$scan->{end}, length $text, 'end'] if defined $scan->{end};
    for my $span (@spans) {
        my ($from, $to, $kind) = @$span;
        next if $keep_strings && $kind ne 'pod' && $kind ne 'comment' && $kind ne 'end';
        my $part = substr($text, $from, $to - $from);
        if ($kind eq 'qq') {
            $part =~ s{(\\[^\n])|([\$\@](?:\^\w|\{\^?\w+\}|\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\}|\$*(?:::)?\w+(?:(?:::|')\w+)*|[^\s\\\w]))|[^\n]}
                      {defined $2 ? $2 : defined $1 ? '  ' : ' '}ges;
        }
        else {
            $part =~ tr/\n/ /c;
        }
        substr($text, $from, $to - $from) = $part;
    }
    return $text;
}

# --- Rebuilding the text without its POD --------------------------------

# The code part (up to __DATA__) with every removed block replaced by a
# line directive and every "=encoding" stretch by its line breaks; after
# __END__ the blocks go as text.
sub _rebuild {
    my ($ref, $scan) = @_;
    my @edits;
    for my $pod (@{ $scan->{pods} }) {
        my ($from, $to, $action) = @$pod;
        next if $action eq 'keep';
        if ($action eq 'blank') {
            push @edits, [$from, $to, "\n" x (substr($$ref, $from, $to - $from) =~ tr/\n//)];
        }
        else {
            push @edits, [$from, $to, undef];
        }
    }
    push @edits, _after_end($ref, $scan->{end}) if defined $scan->{end};

    my $lines = _line_counter($ref, $scan->{lines});
    my ($out, $last) = ('', 0);
    for my $edit (@edits) {
        my ($from, $to, $with) = @$edit;
        if (!defined $with) {
            my $next = $to;
            $next += length $1 if substr($$ref, $to, 2) =~ /\A(\r?\n)/;
            my ($line, $file) = $lines->($from, $next);
            $with = ($from == 0 ? "\n" : '') . "#line $line" . (defined $file ? qq{ "$file"} : '');
        }
        $out .= substr($$ref, $last, $from - $last) . $with;
        $last = $to;
    }
    return $out . substr($$ref, $last);
}

# The edits after __END__, where nothing is compiled: every block that
# begins with a command goes, and "=encoding" lines are emptied.
sub _after_end {
    my ($ref, $start) = @_;
    my @edits;
    pos($$ref) = $start;
    while ($$ref =~ /^(?=$POD_START|=encoding\s)/mgc) {
        my $from = pos $$ref;
        if ($$ref =~ /\G=encoding\s+\S+\s*$(?:\n=cut[ \t]*(?=\r?\n|\z))?/mgc) {
            my $to = pos $$ref;
            push @edits, [$from, $to, "\n" x (substr($$ref, $from, $to - $from) =~ tr/\n//)];
            next;
        }
        my $to = _pod_end($ref, $from) // length $$ref;
        push @edits, [$from, $to, undef];
        pos($$ref) = $to;
    }
    return @edits;
}

# A function that gives the number perl gives the line at an offset (the
# offsets asked for grow), from the line breaks before it and the line
# directives perl obeyed on the way ([offset of the line after one, its
# number, a file name]); and the file name of the last directive after
# $from that names one, which the removed text held.
sub _line_counter {
    my ($ref, $directives) = @_;
    my @marks = @$directives;
    my ($at, $line) = (0, 1);
    return sub {
        my ($from, $offset) = @_;
        my $file;
        while (@marks && $marks[0][0] <= $offset) {
            my $mark = shift @marks;
            ($at, $line) = @$mark;
            $file = $mark->[2] if $mark->[0] > $from && defined $mark->[2];
        }
        $line += substr($$ref, $at, $offset - $at) =~ tr/\n//;
        $at = $offset;
        return ($line, $file);
    };
}

# The end of the POD block whose first line begins at $from: the end of
# its "=cut" line (a line beginning with "=cut" and no further letter,
# after the first line), before its line break (LF or CR LF); undef when
# no such line follows.
sub _pod_end {
    my ($ref, $from) = @_;
    my $at = $from;
    while ((my $cut = index($$ref, "\n=cut", $at)) >= 0) {
        $at = $cut + 5;
        next if substr($$ref, $at, 1) =~ /[A-Za-z]/;
        my $end = index($$ref, "\n", $at);
        return length $$ref if $end < 0;
        return substr($$ref, $end - 1, 1) eq "\r" ? $end - 1 : $end;
    }
    return undef;
}

# --- The lexer -------------------------------------------------------------

my %CLOSING = ('(' => ')', '[' => ']', '{' => '}', '<' => '>');
my %QUOTE_LIKE = map { $_ => 1 } qw(q qq qw qx m qr s tr y);

# Builtins and operator words after which a term comes.
my %TERM_NEXT = map { $_ => 1 } qw(
    abs accept alarm and atan2 bind binmode bless caller chdir chmod chomp chop chown chr
    chroot close closedir cmp connect cos crypt dbmclose dbmopen defined delete die do dump
    each elsif else eof eq eval exec exists exit exp fc fcntl fileno flock for foreach
    formline ge getc getpgrp getpriority getpwnam getgrnam getpwuid getgrgid gethostbyname
    getprotobyname getservbyname glob gmtime goto grep gt hex if index int ioctl isa join
    keys kill last lc lcfirst le length link listen local localtime lock log lstat lt map
    mkdir msgctl msgget msgrcv msgsnd my ne next no not oct open opendir or ord our pack
    pipe pop pos print printf prototype push quotemeta rand read readdir readline readlink
    readpipe recv redo ref rename require reset return reverse rewinddir rindex rmdir say
    scalar seek seekdir select semctl semget semop send setpgrp setpriority shift shmctl
    shmget shmread shmwrite shutdown sin sleep socket socketpair sort splice split sprintf
    sqrt srand stat state study substr symlink syscall sysopen sysread sysseek system
    syswrite tell telldir tie tied truncate uc ucfirst umask undef unless unlink unpack
    unshift untie until use utime values vec waitpid warn when while write xor
);
# Builtins that are whole terms.
my %TERM_WORD = map { $_ => 1 } qw(
    __FILE__ __LINE__ __PACKAGE__ __SUB__ time times wait wantarray fork getppid getlogin
    getpwent getgrent gethostent getnetent getprotoent getservent setpwent setgrent
    endpwent endgrent endhostent endnetent endprotoent endservent break
);
# Words that an operator may be after a term.
my %OPERATOR_WORD = map { $_ => 1 } qw(and or xor not lt gt le ge eq ne cmp isa x if unless while until for foreach);

# Words after which a plain scalar variable may be a file handle.
my %PRINT = map { $_ => 1 } qw(print printf say sort exec system);

# The braces that words open: [state inside, state after the closing brace].
my %BLOCK_AFTER = (
    (map { $_ => ['S', 'S'] } qw(BEGIN END INIT CHECK UNITCHECK ADJUST else continue default)),
    (map { $_ => ['S', 'O'] } qw(do eval)),
    (map { $_ => ['S', '?'] } qw(try finally defer)),
    (map { $_ => ['T', 'T'] } qw(map grep sort print printf say exec system)),
);

my $WORD = qr/[A-Za-z_\x80-\xff][\w\x80-\xff]*/;
my $QUALIFIED = qr/(?:::)?$WORD(?:(?:::|'(?=[A-Za-z_\x80-\xff]))[\w\x80-\xff]+)*(?:::)?|::/;

# Reads the text as perl does and returns what it found:
#   pods   [from, to, action] for every POD block: "remove", "keep" (perl
#          may take it for code, or its command is not one removed) or
#          "blank" (an "=encoding" stretch)
#   spans  [from, to, kind] of the text that is no code: "pod", "comment",
#          "q" (quoted text) and "qq" (quoted text that interpolates)
#   lines  [offset, number, file]: the line directives perl obeys, with
#          the offset of the line that gets the number
#   end    where __END__ or __DATA__ ends the code; data: where __DATA__ is
#   lost   where the lexer lost its way (undefined if it did not)
# What perl expects next, in "expect": S a statement, T a term, O an
# operator, ? not known (after a word that may be a function or a
# constant). Only where S is sure may a POD block go.
sub _scan {
    my ($ref) = @_;
    my %lx = (ref => $ref, expect => 'S', stack => [], heredocs => [], pods => [], spans => [],
              lines => []);
    local $@;
    if (!eval { _read(\%lx); 1 }) {
        die $@ if ref $@ ne 'SCALAR';
        $lx{lost} = ${ $@ };
        return \%lx;
    }
    if (defined $lx{end} && !defined $lx{data}) {
        # Nothing after __END__ is compiled; a __DATA__ line there still
        # keeps its data from being filtered.
        pos($$ref) = $lx{end};
        $lx{data} = $-[0] if $$ref =~ /^__DATA__\r?\n/mgc;
    }
    return \%lx;
}

# Gives up: the text stays as it is.
sub _lost { die \(pos(${ $_[0]{ref} }) // 0) }

sub _read {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    my $len = length $$ref;
    pos($$ref) = 0;
    _line_start($lx);
    my ($opens, $after_paren);    # what a "{" as the next token opens; whether ")" came before
    while (!defined $lx->{end}) {
        $$ref =~ /\G[ \t\r\f]+/gc;
        my $at = pos $$ref;
        last if $at >= $len;
        my $c = substr($$ref, $at, 1);
        if ($c eq "\n") {
            pos($$ref) = $at + 1;
            _line_break($lx);
            _line_start($lx);
            next;
        }
        if ($c eq '#') {
            _comment($lx);
            next;
        }
        my ($brace, $paren) = ($opens, $after_paren);
        ($opens, $after_paren) = ();
        my $expect = $lx->{expect};
        my $arrow = delete $lx->{arrow};
        my $lop = delete $lx->{print};
        if ($c =~ /[A-Za-z_\x80-\xff]/ || ($c eq ':' && substr($$ref, $at, 3) =~ /\A::[A-Za-z_]/)) {
            $opens = _word($lx, $arrow);
        }
        elsif ($c eq '$') {
            $opens = _scalar($lx);
            _handle($lx) if $lop && !$opens;
        }
        elsif ($c eq '@' || (($c eq '%' || $c eq '&' || $c eq '*') && _sigil_here($lx, $expect))) {
            $opens = _sigil($lx);
        }
        elsif ($c =~ /\d/ || ($c eq '.' && $expect ne 'O' && substr($$ref, $at, 2) =~ /\A\.\d/)) {
            $$ref =~ /\G(?:0[xX][\da-fA-F_.]*(?:[pP][+-]?\d+)?|0[bB][01_]+|0[oO][0-7_]+|\.?\d[\d_]*(?:\.(?!\.)[\d_]*)?(?:[eE][+-]?[\d_]+)?)/gc;
            $lx->{expect} = 'O';
        }
        elsif ($c eq '"' || $c eq '`' || $c eq "'") {
            _delimited($lx, $c eq "'" ? 'q' : 'qq');
            $lx->{expect} = 'O';
        }
        elsif ($c eq ';') {
            pos($$ref) = $at + 1;
            my $top = $lx->{stack}[-1];
            $lx->{expect} = $top && $top->[0] ne '{' ? 'T' : 'S';
        }
        elsif ($c eq '(' || $c eq '[') {
            pos($$ref) = $at + 1;
            push @{ $lx->{stack} }, [$c];
            $lx->{expect} = 'T';
        }
        elsif ($c eq ')' || $c eq ']') {
            pos($$ref) = $at + 1;
            my $top = pop @{ $lx->{stack} };
            _lost($lx) if !$top || $top->[0] ne ($c eq ')' ? '(' : '[');
            $lx->{expect} = 'O';
            $after_paren = $c eq ')';
        }
        elsif ($c eq '{') {
            _open_brace($lx, $brace // ($paren ? ['S', 'S'] : _brace_kind($lx, $expect, $arrow)));
        }
        elsif ($c eq '}') {
            pos($$ref) = $at + 1;
            my $top = pop @{ $lx->{stack} };
            _lost($lx) if !$top || $top->[0] ne '{';
            $lx->{expect} = $top->[2];
        }
        elsif ($c eq '-') {
            _minus($lx, $expect);
        }
        elsif ($c eq '/' && $expect ne 'O' && _regex_here($lx, $expect)) {
            _delimited($lx, 'qq');
            $$ref =~ /\G[a-z]*/gc;
            $lx->{expect} = 'O';
        }
        elsif ($c eq '<' && $expect ne 'O' && _angle($lx, $expect)) {
            $lx->{expect} = 'O';
        }
        elsif ($c eq '+' && $$ref =~ /\G\+\+/gc) {
            $lx->{expect} = $expect eq 'O' ? 'O' : 'T';
        }
        elsif ($c eq "\x04" || $c eq "\x1a") {
            $lx->{end} = $at;    # perl reads no further either
        }
        elsif ($$ref =~ /\G(?:<=>|<<=|>>=|\*\*=|\|\|=|&&=|\/\/=|\.\.\.|=>|[-+*\/.%&|^<>!=~]=|=~|!~|<<|>>|\*\*|&&|\|\||\/\/|\.\.|~~|[-+*\/.%&|^<>!=~\\,?:])/gc) {
            $lx->{expect} = 'T';    # any other operator: a term follows
        }
        else {
            _lost($lx);
        }
    }
    _lost($lx) if @{ $lx->{stack} } || @{ $lx->{heredocs} };
}

# At the start of a line in code: a POD block, if the line begins with "="
# and a letter. Where perl expects a statement it is POD, and it goes if
# its command is one of those removed; elsewhere perl may take it for code,
# so it stays (and is read over as POD).
sub _line_start {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    my $from = pos $$ref;
    return if substr($$ref, $from, 2) !~ /\A=[A-Za-z]/;
    my $to = _pod_end($ref, $from);
    if (!defined $to) {
        # The block runs to the end; a __DATA__ line in it keeps its data.
        $to = length $$ref;
        $to = $lx->{data} = $lx->{end} = $-[1] if $$ref =~ /\G.*?^(__DATA__)\r?\n/ms;
    }
    my $action = 'keep';
    if ($lx->{expect} eq 'S') {
        $action = 'remove' if $$ref =~ /\G$REMOVED/;
        if ($$ref =~ /\G=encoding\s+\S+\s*$(\n=cut[ \t]*(?=\r?\n|\z))?/mgc) {
            my $blank = _encoding($lx, defined $1);
            ($to, $action) = defined $blank ? ($blank, 'blank') : ($to, 'remove');
        }
    }
    _directives($lx, $from, $to);
    push @{ $lx->{pods} }, [$from, $to, $action];
    push @{ $lx->{spans} }, [$from, $to, 'pod'];
    pos($$ref) = $to;
}

# An "=encoding" line where a statement may begin, matched up to the end
# of the empty lines after it, or of a "=cut" line right after them: that
# stretch becomes empty lines when the POD ends there or goes on with a
# command line (which starts a block of its own). Returns the end of the
# stretch, or undef when text follows and the whole block must go.
sub _encoding {
    my ($lx, $cut) = @_;
    my $ref = $lx->{ref};
    my $end = pos $$ref;
    return $end if $cut;
    my $rest = substr($$ref, $end, 256);
    return $end + length($1) if $rest =~ /\A(\n=cut(?![A-Za-z])[^\n]*)/;
    return $end if $rest =~ /\A(?:\n=[A-Za-z]|\n?\z)/;
    return undef;
}

# The line directives perl obeys on the lines between $from and $to.
sub _directives {
    my ($lx, $from, $to) = @_;
    my $ref = $lx->{ref};
    my $part = substr($$ref, $from, $to - $from);
    return if index($part, '#') < 0;
    while ($part =~ /^#[ \t]*line[ \t]+(\d+)(?:[ \t]+(?:"([^"\n]*)"|([^\s"]\S*)))?[ \t\r\f]*\n/mg) {
        push @{ $lx->{lines} }, [$from + pos($part), $1, $2 // $3];
    }
}

# A line break in code: the bodies of the here-documents that the line
# before it opened follow.
sub _line_break {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    my $pending = $lx->{heredocs};
    while (my $doc = shift @$pending) {
        my ($end, $indented, $kind) = @$doc;
        my $from = pos $$ref;
        my $found = $indented ? $$ref =~ /^[ \t]*\Q$end\E\r?$/mgc : $$ref =~ /^\Q$end\E\r?$/mgc;
        _lost($lx) if !$found;
        push @{ $lx->{spans} }, [$from, $-[0], $kind];
        pos($$ref) = pos($$ref) + 1 if @$pending;
    }
}

# A comment; one that starts a line may be a line directive.
sub _comment {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    my $from = pos $$ref;
    $$ref =~ /\G[^\n]*/gc;
    push @{ $lx->{spans} }, [$from, pos $$ref, 'comment'];
    _directives($lx, $from, pos($$ref) + 1) if $from == 0 || substr($$ref, $from - 1, 1) eq "\n";
}

# White space and comments inside a construct (before the delimiter of a
# quote-like operator, around a sub's name); a line break brings the
# bodies of pending here-documents.
sub _space {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    while (1) {
        $$ref =~ /\G[ \t\r\f]+/gc;
        if ($$ref =~ /\G\n/gc) {
            _line_break($lx);
        }
        elsif (substr($$ref, pos $$ref, 1) eq '#') {
            _comment($lx);
        }
        else {
            return;
        }
    }
}

# A word: a name, a keyword, a quote-like operator, a label, a declaration.
# Returns what a "{" right after it opens, when that is particular.
sub _word {
    my ($lx, $arrow) = @_;
    my $ref = $lx->{ref};
    my $expect = $lx->{expect};
    $$ref =~ /\G((?:::)?$WORD)/gc;
    my $word = $1;
    my $keyword = $QUOTE_LIKE{$word} || $TERM_NEXT{$word} || $TERM_WORD{$word} || $word eq 'sub';
    if ($$ref =~ /\G::/ || (!$keyword && $$ref =~ /\G'[A-Za-z_\x80-\xff]/)) {
        $$ref =~ /\G(?:(?:::|'(?=[A-Za-z_\x80-\xff]))[\w\x80-\xff]+)*(?:::)?/gc;
        $lx->{expect} = $arrow ? 'O' : '?';
        return undef;
    }
    if ($arrow || $$ref =~ /\G(?=\s*=>)/) {
        $lx->{expect} = 'O';    # a method, or a word made a string
        return undef;
    }
    if ($word eq '__END__' || $word eq '__DATA__') {
        $lx->{end} = pos($$ref) - length $word;
        $lx->{data} = $lx->{end} if $word eq '__DATA__';
        return undef;
    }
    return _quote_like($lx, $word) if $QUOTE_LIKE{$word};
    if ($expect eq 'S' && $$ref =~ /\G[ \t]*:(?!:)/gc) {
        return undef;    # a label: a statement follows
    }
    return _sub($lx) if $word eq 'sub';
    return undef if $word eq 'format' && $expect eq 'S' && _format($lx);
    if ($word eq 'package') {
        $$ref =~ /\G\s+$QUALIFIED(?:\s+v?[\d._]+)?/gc;
        $lx->{expect} = 'O';
        return ['S', 'S'];
    }
    if ($expect eq 'O' && ($OPERATOR_WORD{$word} || $word =~ /\Ax\d+\z/)) {
        $lx->{expect} = 'T';
        return undef;
    }
    $lx->{expect} = $TERM_WORD{$word} ? 'O' : $TERM_NEXT{$word} || $BLOCK_AFTER{$word} ? 'T' : '?';
    $lx->{print} = 1 if $PRINT{$word};
    return $BLOCK_AFTER{$word};
}

# "sub", a name, a prototype or signature, attributes: the body of a named
# sub is a block (a statement may follow it), an anonymous one a term.
sub _sub {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    _space($lx);
    my $named = $$ref =~ /\G$QUALIFIED/gc;
    _space($lx);
    if (substr($$ref, pos $$ref, 1) eq '(') {
        _delimited($lx, 'qq');
        _space($lx);
    }
    while ($$ref =~ /\G:/gc) {
        _space($lx);
        while ($$ref =~ /\G$WORD/gc) {
            _delimited($lx, 'q') if substr($$ref, pos $$ref, 1) eq '(';
            _space($lx);
        }
    }
    $lx->{expect} = $named ? 'O' : 'T';
    return $named ? ['S', 'S'] : ['S', 'O'];
}

# "format NAME =" and its lines, up to one that holds a single "."; false
# when what follows the word is no such header.
sub _format {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    my $at = pos $$ref;
    if ($$ref !~ /\G(?:[ \t]+$QUALIFIED)?[ \t]*=[ \t\r]*\n/gc) {
        pos($$ref) = $at;
        return 0;
    }
    _line_break($lx);
    my $from = pos $$ref;
    $$ref =~ /^\.[ \t\r]*$/mgc or _lost($lx);
    push @{ $lx->{spans} }, [$from, pos $$ref, 'q'];
    $lx->{expect} = 'S';
    return 1;
}

# q qq qw qx m qr s tr y and what they quote.
sub _quote_like {
    my ($lx, $word) = @_;
    my $ref = $lx->{ref};
    _space($lx) if $$ref =~ /\G(?=\s)/;
    my $delimiter = substr($$ref, pos $$ref, 1);
    my $kind = $word =~ /\A(?:q|qw|tr|y)\z/ || $delimiter eq "'" ? 'q' : 'qq';
    _delimited($lx, $kind);
    if ($word eq 's' || $word eq 'tr' || $word eq 'y') {
        if ($CLOSING{$delimiter}) {
            _space($lx);
        }
        else {
            pos($$ref) = pos($$ref) - 1;    # the middle delimiter opens the second part
        }
        _delimited($lx, $kind);
    }
    $$ref =~ /\G[a-zA-Z]*/gc if $word =~ /\A(?:m|qr|s|tr|y)\z/;
    $lx->{expect} = 'O';
    return undef;
}

my %DELIMITED;

# A delimited text from the current position (its opening delimiter):
# brackets nest, a backslash hides the character after it.
sub _delimited {
    my ($lx, $kind) = @_;
    my $ref = $lx->{ref};
    my $at = pos $$ref;
    my $open = substr($$ref, $at, 1);
    _lost($lx) if $open eq '' || $open =~ /\s/;
    my $close = $CLOSING{$open} // $open;
    my $re = $DELIMITED{$open} //= $open eq '\\' ? qr/\G[^\\]*\\/
        : $open eq $close ? qr/\G[^\Q$open\E\\]*+(?:\\.[^\Q$open\E\\]*+)*+\Q$open\E/s
        : qr/\G((?:[^\Q$open$close\E\\]++|\\.|\Q$open\E(?1)\Q$close\E)*+)\Q$close\E/s;
    pos($$ref) = $at + 1;
    $$ref =~ /$re/gc or _lost($lx);
    my $end = pos $$ref;
    if (@{ $lx->{heredocs} }) {
        my $break = index($$ref, "\n", $at);
        _lost($lx) if $break >= 0 && $break < $end;    # perl fails there too
    }
    push @{ $lx->{spans} }, [$at + 1, $end - 1, $kind];
}

# A "$" variable. Returns what a "{" right after it opens when it is a
# cast (a dereference block).
sub _scalar {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    $lx->{expect} = 'O';
    if ($$ref =~ /\G\$#\$*/gc) {
        return ['T', 'O'] if substr($$ref, pos $$ref, 1) eq '{';
        $$ref =~ /\G$QUALIFIED/gc;
        return undef;
    }
    $$ref =~ /\G\$(\$*)/gc;
    my $casts = length $1;
    return undef if $$ref =~ /\G(?:\^[A-Z\[\]\\^_?]|\{\s*\^?$WORD\s*\}|$QUALIFIED|\d+)/gc;
    return ['T', 'O'] if substr($$ref, pos $$ref, 1) eq '{';
    $$ref =~ /\G[^\s\w{]/gc if !$casts;    # $; $" $' $) ..., or $$ the process number
    return undef;
}

# A plain scalar variable right after "print" (and the like) is a file
# handle when a space and what starts a term follow it, as perl judges.
sub _handle {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    return if substr($$ref, pos($$ref) - 1, 2) !~ /\A\w\s/;
    my $next = substr($$ref, pos $$ref, 80);
    $next =~ s/\A\s+//;
    if ($next =~ /\A([A-Za-z_]\w*)/) {
        $lx->{expect} = 'T' if !$OPERATOR_WORD{$1};
        return;
    }
    $lx->{expect} = 'T' if $next =~ m{\A(?:[\$\@"'`]|[&*<%][A-Za-z_]|\.?\d|[?+-][^\s=]|/[^\s=/]|<<[^\s=])};
}

# An "@" array, or "%" "&" "*" where a term comes: a hash, a sub, a glob.
# Returns what a "{" right after it opens (a dereference block).
sub _sigil {
    my ($lx) = @_;
    my $ref = $lx->{ref};
    $$ref =~ /\G(.)/gc;
    my $sigil = $1;
    $lx->{expect} = 'O';
    return ['T', 'O'] if substr($$ref, pos $$ref, 1) eq '{';
    return undef if substr($$ref, pos $$ref, 1) eq '$';
    # Punctuation variables: @- %! %^H *" *; ...
    my $punctuation = $sigil eq '*' ? qr/[^\s\w]/ : $sigil eq '&' ? qr/(?!)/ : qr/[-+!]/;
    $$ref =~ /\G(?:\^\w|$QUALIFIED|\d+|$punctuation)/gc;
    return undef;
}

# Whether a "%", "&" or "*" at the current position is a sigil: where a
# term comes, or after a word when a name or variable follows it directly.
sub _sigil_here {
    my ($lx, $expect) = @_;
    return 0 if $expect eq 'O';
    my $ref = $lx->{ref};
    my $next = substr($$ref, pos($$ref) + 1, 1);
    return 1 if $next =~ /[\w\$\{:\x80-\xff]/;
    return $expect ne '?' && substr($$ref, pos $$ref, 1) ne '&' && $next =~ /[^\s\w]/;
}

# "-": "->", a file test, a word with a minus (a string), a minus or "--".
sub _minus {
    my ($lx, $expect) = @_;
    my $ref = $lx->{ref};
    if ($$ref =~ /\G->[ \t]*/gc) {
        $lx->{arrow} = 1;
        $lx->{expect} = 'O';
        if ($$ref !~ /\G(?:\@\*|%\*|\$\*|\$#\*|&\*|\*\*)/gc) {
            # A method name, a subscript, a call; "->@[" and "->%{" slice.
            $$ref =~ /\G[\@%](?=[\[{])/gc;
            $lx->{expect} = 'T' if substr($$ref, pos $$ref, 1) =~ /[\$\w]/;
        }
        else {
            delete $lx->{arrow};
        }
        return;
    }
    if ($expect ne 'O' && $$ref =~ /\G-([A-Za-z_]\w*)/gc) {
        my $word = $1;
        $lx->{expect} = length $word == 1 && $word =~ /[rwxoRWXOezsfdlpSbcugktTBAMC]/
            && $$ref !~ /\G(?=\s*=>)/ ? 'T' : 'O';
        return;
    }
    $$ref =~ /\G(--|-=?)/gc;
    $lx->{expect} = $1 eq '--' && $expect eq 'O' ? 'O' : 'T';
}

# Whether a "/" where no operator is sure to come opens a pattern: it does
# where a term comes; after a word (a function or a constant), when the
# line closes it and no space or "=" follows the "/".
sub _regex_here {
    my ($lx, $expect) = @_;
    return 1 if $expect ne '?';
    my $ref = $lx->{ref};
    return substr($$ref, pos $$ref, 160) =~ m{\A/[^\s=/][^\n/]*/};
}

# "<" where a term may come: a here-document, "<<>>" or a <...> input
# operator; false for an operator.
sub _angle {
    my ($lx, $expect) = @_;
    my $ref = $lx->{ref};
    if ($$ref =~ /\G<<(~?)(?:($WORD)|[ \t]*"((?:[^"\\\n]|\\.)*)"|[ \t]*'((?:[^'\\\n]|\\.)*)'|[ \t]*`([^`\n]*)`|\\($WORD))/gc) {
        my ($indented, $end) = ($1, $2 // $3 // $4 // $5 // $6);
        push @{ $lx->{heredocs} }, [$end, $indented, defined $4 || defined $6 ? 'q' : 'qq'];
        return 1;
    }
    return 1 if $$ref =~ /\G<<>>/gc;
    return 0 if $$ref !~ ($expect eq '?' ? qr/\G<\$?[\w:]*>/ : qr/\G<[^\n<>]*>/);
    pos($$ref) = $+[0];
    push @{ $lx->{spans} }, [$-[0] + 1, $+[0] - 1, 'qq'];
    return 1;
}

# What a "{" opens when no word or ")" before it says: [state inside,
# state after the closing brace, "subscript" for one].
sub _brace_kind {
    my ($lx, $expect, $arrow) = @_;
    my $ref = $lx->{ref};
    return ['T', 'O', 'subscript'] if $expect eq 'O' || $arrow;
    if ($expect eq 'S') {
        # Where a statement begins perl takes "{" for a block, unless it
        # looks like an anonymous hash.
        return ['T', '?'] if $$ref =~ /\G\{\s*(?:\}|-?$WORD\s*(?:,|=>)|(['"])(?:[^\\]|\\.)*?\1\s*(?:,|=>))/;
        return ['S', 'S'];
    }
    return ['T', $expect eq 'T' ? 'O' : '?'];    # an anonymous hash, or not known
}

sub _open_brace {
    my ($lx, $kind) = @_;
    my $ref = $lx->{ref};
    pos($$ref) = pos($$ref) + 1;
    push @{ $lx->{stack} }, ['{', @$kind[0, 1]];
    $lx->{expect} = $kind->[0];
    # A lone word in a subscript is a string.
    $lx->{expect} = 'O' if ($kind->[2] // '') eq 'subscript' && $$ref =~ /\G\s*-?$WORD\s*(?=\})/gc;
}

1;
