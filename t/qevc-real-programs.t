#!/usr/bin/perl
# Real programs that ship with perl, packed by qevc with no options and run
# where no Perl is installed, against the same program run by perl with the
# same arguments and input, each side in an empty working directory: both
# print the same, end with the same status and write the same files. Each
# program is packed once and shared by its rows; a program that is not
# installed here has its rows skipped.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Tar;
use Encode ();
use File::Find ();
use File::Temp qw(tempdir);
use PackedReader qw($TOP $BUILD slurp spew product_or_skip);
use QevRun qw(run_cmd sandbox_unavailable);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;

delete @ENV{ grep { /\AQEV_/ } keys %ENV };
delete @ENV{qw(PERL5LIB PERLLIB PERL5OPT PERLDOC PERLDOC_PAGER PAGER)};
$ENV{USER} = 'qevcreal';
my $top_work = tempdir(CLEANUP => 1);
mkdir "$top_work/$_", 0755 or die "$top_work/$_: $!" for qw(base fx packed);
chmod 0755, $top_work;
$ENV{TMPDIR} = "$top_work/base";

# The inputs, outside both working directories; rows name them as FX/...
my $FX = "$top_work/fx";
spew("$FX/doc.pod", <<'POD');
=head1 NAME

doc - a small document

=head1 SYNOPSIS

  doc [--all] FILE

=head1 OPTIONS

=over 4

=item B<--all>

Everything, with I<emphasis> and C<code>.

=back

=head1 DESCRIPTION

Some text, and L<perlfunc/open>.

=cut
POD
spew("$FX/sh.t", "echo 1..2\necho ok 1 - first\necho 'ok 2 - second # SKIP none'\n");
spew("$FX/in.json", '{"b":[1,2,{"c":null}],"a":"\u00e9","d":"x"}');
my $japanese = "\x{65e5}\x{672c}\x{8a9e}\x{306e}\x{6587}\x{7ae0}\n";
spew("$FX/utf8.txt", Encode::encode('UTF-8', "caf\x{e9} $japanese"));
spew("$FX/sjis.txt", Encode::encode('shiftjis', $japanese x 3));
{
    my $tar = Archive::Tar->new;
    $tar->add_data('d/a.txt', "alpha\n", { mtime => 1_600_000_000 });
    $tar->add_data('d/e/b.txt', "beta\n", { mtime => 1_600_000_000 });
    $tar->write("$FX/t.tar") or die $tar->error;
}
my $WARNING = qq{Use of uninitialized value \$x in concatenation (.) or string at x line 3.\n};

# prog, args, stdin (bytes), norm (what differs legitimately between two
# runs, applied to both sides' output).
my @rows = (
    { prog => 'json_pp', args => ['-json_opt', 'pretty,canonical'], stdin => slurp("$FX/in.json") },
    { prog => 'shasum', args => [qw(-a 256 FX/in.json FX/doc.pod)] },
    { prog => 'ptar', args => [qw(-c -f out.tar FX/doc.pod FX/in.json)] },
    { prog => 'ptar', args => [qw(-x -f FX/t.tar)] },
    # The summary line gives the times taken, which differ from run to run.
    { prog => 'prove', args => [qw(--exec sh FX/sh.t)],
      norm => sub { s/^(Files=\d+, Tests=\d+, ).*/$1TIMES/m } },
    { prog => 'pod2text', args => ['FX/doc.pod'] },
    { prog => 'pod2usage', args => [qw(-verbose 1 FX/doc.pod)] },
    { prog => 'podchecker', args => ['FX/doc.pod'] },
    { prog => 'podchecker', args => ['--help'] },
    { prog => 'corelist', args => ['Data::Dumper'] },
    { prog => 'corelist', args => ['--help'] },
    { prog => 'piconv', args => [qw(-f utf8 -t shiftjis FX/utf8.txt)] },
    { prog => 'piconv', args => [qw(-f shiftjis -t utf8)], stdin => slurp("$FX/sjis.txt") },
    { prog => 'encguess', args => ['-s', 'euc-jp,shiftjis', 'FX/sjis.txt', 'FX/utf8.txt'] },
    { prog => 'splain', args => [], stdin => $WARNING },
    # Run by root, perldoc gives up root's privileges unless given -U; after
    # that a packed program cannot read its private directory (see %SAYS).
    { prog => 'perldoc', args => [qw(-T -U FX/doc.pod)] },
    { prog => 'perldoc', args => [qw(-T -U -f sleep)] },
    # Programs of our own that load what they need by computed names: a DBI
    # driver chosen by the connection string, a formatter chosen by argument.
    { prog => 'dbi-sqlite', args => [] },
    { prog => 'pod-format', args => ['Overstrike', 'FX/doc.pod'] },
    { prog => 'pod-format', args => ['Color', 'FX/doc.pod'] },
);

# The programs of our own, written beside the inputs.
my %OWN = (
    'dbi-sqlite' => <<'PL',
use strict;
use warnings;
use DBI;
my $dbh = DBI->connect('dbi:SQLite:dbname=x.db', '', '', { RaiseError => 1, AutoCommit => 1 });
$dbh->do('create table t (n integer, name text)');
$dbh->do('insert into t values (?, ?)', undef, $_, "row $_") for 1 .. 3;
print join(',', @$_), "\n" for @{ $dbh->selectall_arrayref('select n, name from t order by n desc') };
$dbh->disconnect;
PL
    'pod-format' => <<'PL',
use strict;
use warnings;
my ($format, $file) = @ARGV;
my $class = "Pod::Text::$format";
eval "require $class; 1" or die "no formatter $format: $@";
my $parser = $class->new(width => 60);
$parser->output_string(\my $text);
$parser->parse_file($file);
print $text;
PL
);
spew("$FX/$_.pl", $OWN{$_}) for keys %OWN;

# What qevc says when packing a program, when it says anything.
my %SAYS = (
    perldoc => qr{\Aqevc: lib/Pod/Perldoc\.pm changes the user it runs as: [^\n]*\n\z},
    'dbi-sqlite' => qr{\Aqevc: lib/DBI\.pm loads modules under DBD:: by computed names: packed DBD::\* [^\n]*\n\z},
    'pod-format' => qr{\Aqevc: \S+/pod-format\.pl loads modules under Pod::Text:: by computed names: packed Pod::Text::\* [^\n]*\n\z},
);

# Programs that take an encoding's name from their arguments: packed with
# every encoding table.
my %ALL_ENCODINGS = map { ($_ => 1) } qw(piconv encguess);

my %packed;    # prog => the packing run and the packed program

sub packed_program {
    my ($prog) = @_;
    return $packed{$prog} //= do {
        my $out = "$top_work/packed/$prog";
        my $r = run_cmd(command => [$^X, "$TOP/tools/qevc", '--qevl', $QEVL, '-o', $out, program_path($prog)]);
        +{ %$r, path => $out };
    };
}

sub program_path {
    my ($prog) = @_;
    return $OWN{$prog} ? "$FX/$prog.pl" : "/usr/bin/$prog";
}

# name => content of every file under $dir.
sub files_in {
    my ($dir) = @_;
    my %files;
    File::Find::find({ no_chdir => 1, wanted => sub {
        $files{ substr($_, length "$dir/") } = -f $_ ? slurp($_) : '(directory)' if $_ ne $dir;
    } }, $dir);
    return \%files;
}

for my $row (@rows) {
    my ($prog, @args) = ($row->{prog}, map { s{\AFX/}{$FX/}r } @{ $row->{args} });
    subtest "$prog @{ $row->{args} }" => sub {
        my $path = program_path($prog);
        plan skip_all => "$path is not installed here" if !-f $path;
        my $packing = packed_program($prog);
        is $packing->{exit}, 0, 'packed with no options' or return diag $packing->{err};
        # Beside the warnings, the line that names the large tables left out:
        # never for a program that takes an encoding's name from its input.
        my $tables = qr/^qevc: left out the (?:encoding tables?|table of character names) .*\n/m;
        like $packing->{err} =~ s/$tables//gr, $SAYS{$prog} // qr/\A\z/, $SAYS{$prog} ? 'with its warning' : 'without a word';
        unlike $packing->{err}, qr/^qevc: left out the encoding/m, 'with every encoding table'
            if $ALL_ENCODINGS{$prog};
        my $packed = $packing->{path};
        my %run = (stdin => $row->{stdin} // '');
        my $perl_dir = tempdir(CLEANUP => 1);
        my $packed_dir = tempdir(CLEANUP => 1);
        my $want = run_cmd(%run, dir => $perl_dir, command => [$^X, $path, @args]);
        my $got = run_cmd(%run, dir => $packed_dir, sandbox => 1, command => [$packed, @args]);
        if (my $norm = $row->{norm}) {
            $norm->() for $want->{out}, $got->{out};
        }
        is $got->{out}, $want->{out}, 'the same output';
        is $got->{exit}, $want->{exit}, "the same status ($want->{exit})";
        is_deeply files_in($packed_dir), files_in($perl_dir), 'the same files written';
        # Messages name the program's own file, which differs; the rest not.
        my ($perl_err, $packed_err) = ($want->{err} =~ s{\Q$path\E}{PROGRAM}gr,
                                       $got->{err} =~ s{\Q$packed\E}{PROGRAM}gr);
        is $packed_err, $perl_err, 'the same messages';
    };
}

done_testing;
