#!/usr/bin/perl
# qevc and a program's help and packing options: pod2usage of a packed
# program prints what perl prints (also on a host without Perl), modules
# in the archive go through the source filters, the refusals of the
# packing run, --list with the reason of every file, -X, the warning
# about $^X under --host-perl, and --no-qev-options (every argument to the
# program, also after a repack of the archive).
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use Config;
use File::Temp qw(tempdir);
use PackedReader qw($TOP $BUILD slurp spew product isolated_work);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVC = "$TOP/tools/qevc";
my $work = isolated_work(open => 1);

sub qevc {
    my ($dir, @args) = @_;
    return run_cmd(command => [$^X, $QEVC, @args], dir => $dir);
}

# Packing's messages without the line that names the large tables left out
# (Pod::Usage brings Encode, with its tables named by nothing here).
sub without_table_notes {
    my ($err) = @_;
    return $err =~ s/^qevc: left out the (?:encoding tables?|table of character names) .*\n//mgr;
}

sub member_text {
    my ($path, $name) = @_;
    my $zip = Archive::Zip->new;
    return undef unless -f $path && $zip->read($path) == AZ_OK;
    my $member = $zip->memberNamed($name) or return undef;
    return scalar $member->contents;
}

my $HELP_POD = <<'POD';
__END__

=head1 NAME

tool - shows its help

=head1 SYNOPSIS

  tool LEVEL

=head1 OPTIONS

=over 4

=item B<--level>

How much to show.

=back

=head1 DESCRIPTION

Says what it does.

=cut
POD

# A plain program, one that names itself ($0) as the input, and a
# modulino whose work runs only when it is the program: all print their
# own POD.
my %HELP = (
    'tool.pl' => "use strict;\nuse warnings;\nuse Pod::Usage;\n"
        . "pod2usage(-verbose => \$ARGV[0], -exitval => 3, -output => \\*STDOUT);\n$HELP_POD",
    'self.pl' => "use Pod::Usage;\npod2usage(-input => \$0, -verbose => \$ARGV[0], -exitval => 0);\n$HELP_POD",
    'modulino.pl' => "package Tool;\nuse strict;\nuse warnings;\nuse Pod::Usage qw(pod2usage);\n"
        . "sub run { my (\$level) = \@_; pod2usage(-verbose => \$level, -exitval => 'NOEXIT'); return 4 }\n"
        . "exit run(\@ARGV) unless caller;\n1;\n$HELP_POD",
);

subtest 'pod2usage at verbose 0, 1 and 2: packed, without Perl, as perl prints' => sub {
    my $qevl = product('qevl');
    plan skip_all => "no qevl in $BUILD" unless $qevl;
    my $why = sandbox_unavailable();
    plan skip_all => $why if $why;
    for my $program (sort keys %HELP) {
        spew("$work/$program", $HELP{$program});
        (my $out = $program) =~ s/\.pl\z//;
        my $r = qevc($work, '--qevl', $qevl, '-o', $out, $program);
        is_deeply [$r->{exit}, without_table_notes($r->{err})], [0, ''], "$program: packed";
        for my $level (0, 1, 2) {
            my $want = run_cmd(command => [$^X, $program, $level], dir => $work);
            like $want->{out}, qr/SYNOPSIS|Usage:/, "$program $level: perl prints the help";
            my $got = run_cmd(command => [$SANDBOX, "$work/$out", $level], dir => $work);
            is_deeply [@$got{qw(exit out err)}], [@$want{qw(exit out err)}], "$program $level: the same packed";
        }
    }
};

subtest 'modules in the archive go through the source filters; the program keeps its POD' => sub {
    my $dir = tempdir(CLEANUP => 1);
    mkdir "$dir/lib";
    spew("$dir/lib/Own.pm", "package Own;\n\n=head1 NAME\n\nOwn - a module\n\n=cut\n\nsub line { __LINE__ }\n1;\n");
    spew("$dir/tool.pl", "use Own;\n$HELP{'tool.pl'}");
    my $r = qevc($dir, '-I', 'lib', '-o', 'tool.qev', 'tool.pl');
    is_deeply [$r->{exit}, without_table_notes($r->{err})], [0, ''], 'packed';
    my $own = member_text("$dir/tool.qev", 'lib/Own.pm') // '';
    unlike $own, qr/^=head1/m, 'a module loses its POD';
    like $own, qr/^#line 8\n\nsub line/m, '... and keeps its line numbers';
    like member_text("$dir/tool.qev", 'lib/Pod/Usage.pm') // '', qr/\$ENV\{QEV_0\} \|\| \$0/,
        'Pod::Usage gets its patch';
    is member_text("$dir/tool.qev", 'script/tool.pl'), slurp("$dir/tool.pl"), 'the program is stored as it is';
};

subtest 'the packing run refuses what cannot give a working program' => sub {
    my $dir = tempdir(CLEANUP => 1);
    spew("$dir/$_", "print qq{hi\\n};\n") for 'x.qev.pl', 'prog.pl';
    # A loader that carries another perl's configuration.
    spew("$dir/other-qevl", "#!/bin/sh\nexit 0\n# archname => 'other-arch'\n    version => '5.8.9'\n");
    chmod 0755, "$dir/other-qevl";
    my @cases = (
        { name => 'a default output name that asks for an archive', args => ['x.qev.pl'], exit => 1,
          err => qr/\Aqevc: the default output name x\.qev would ask for an archive, not an executable; name the output with -o\n\z/ },
        { name => 'a qevl of another perl', args => ['--qevl', 'other-qevl', '-o', 'prog', 'prog.pl'], exit => 1,
          err => qr/\Aqevc: qevl at \S+other-qevl carries perl 5\.8\.9 \(other-arch\), but qevc runs under perl \Q$Config{version}\E \(\Q$Config{archname}\E\), whose modules would not fit it; run qevc with a perl like qevl's\n\z/ },
        { name => '-X with a file name', args => ['-X', 'Foo/Bar.pm', '-o', 'p.qev', 'prog.pl'], exit => 2,
          err => qr/\Aqevc: -X wants a module name or a namespace \(Name::\*\), not 'Foo\/Bar\.pm'\n/ },
        { name => '-X naming nothing packed: a warning', args => ['-X', 'No::Such', '-o', 'p.qev', 'prog.pl'], exit => 0,
          err => qr/\Aqevc: -X No::Such: no such module is packed\n\z/ },
    );
    for my $case (@cases) {
        my $r = qevc($dir, @{ $case->{args} });
        is $r->{exit}, $case->{exit}, "$case->{name}: status";
        like $r->{err}, $case->{err}, "$case->{name}: the message";
    }
    ok !-e "$dir/x.qev" && !-e "$dir/prog", 'nothing written by a refusal';
};

subtest 'a program named main.pl or main runs packed, apart from the entry script' => sub {
    my $qevl = product('qevl');
    plan skip_all => "no qevl in $BUILD" unless $qevl;
    for my $file ('main.pl', 'main') {
        my $dir = tempdir(CLEANUP => 1);
        spew("$dir/$file", "print qq{the program [\@ARGV]\\n};\nexit 5;\n");
        my $r = qevc($dir, '--qevl', $qevl, '-o', 'out', $file);
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$file: packed";
        $r = run_cmd(command => ["$dir/out", 'a'], dir => $dir);
        is_deeply [@$r{qw(exit out err)}], [5, "the program [a]\n", ''], "$file: runs";
        $r = run_cmd(command => ["$dir/out", '--qev-options', '--reuse', 'print 1'], dir => $dir);
        is_deeply [$r->{exit}, $r->{out}], [1, ''], "$file: reuse is still refused";
    }
};

subtest '--list: every file with its reason, nothing written; -X leaves files out' => sub {
    my $dir = tempdir(CLEANUP => 1);
    mkdir "$dir/lib";
    spew("$dir/lib/Own.pm", "package Own;\nuse List::Util ();\n1;\n");
    spew("$dir/words.txt", "a\n");
    spew("$dir/prog.pl", "use Own;\nuse File::Temp ();\nif (\@ARGV) { require Text::Wrap }\n"
        . "binmode STDOUT, ':encoding(UTF-8)';\nprint qq{hi\\n};\n");
    my @common = ('-I', 'lib', '-M', 'Text::Abbrev', '-a', 'words.txt=data/words.txt', '-o', 'prog.qev');
    my $r = qevc($dir, @common, '--list', 'prog.pl');
    is_deeply [$r->{exit}, without_table_notes($r->{err})], [0, ''], 'status 0';
    ok !-e "$dir/prog.qev", 'nothing written';
    my %why = map { /\A(\S.*?)\s+\d+\s+\d+\s\s(\S+)\z/ ? ($2 => $1) : () } split /\n/, $r->{out};
    my @cases = (
        ['lib/Own.pm', 'compiled'], ['lib/List/Util.pm', 'compiled'], ['lib/Text/Abbrev.pm', '-M'],
        ['lib/Text/Wrap.pm', 'source'], ['lib/PerlIO/encoding.pm', 'table'],
        ["lib/auto/List/Util/Util.$Config{dlext}", 'companion'], ['lib/data/words.txt', '-a'],
        ['script/main.pl', 'entry script'], ['script/prog.pl', 'program'],
    );
    is $why{ $_->[0] }, $_->[1], "$_->[0]: $_->[1]" for @cases;

    $r = qevc($dir, @common, '-X', 'File::Temp', '-X', 'List::Util', '-X', 'Text::*', 'prog.pl');
    is_deeply [$r->{exit}, without_table_notes($r->{err})], [0, ''], '-X: packed';
    my $zip = Archive::Zip->new("$dir/prog.qev");
    my @names = map { $_->fileName } $zip->members;
    is_deeply [grep { m{\Alib/(?:File/Temp|List/Util|auto/List/Util/|Text/)} } @names], [],
        '-X: the modules, their shared libraries and the namespace are left out';
    ok((grep { $_ eq 'lib/Own.pm' } @names), '-X: the rest is packed');
};

subtest '--no-qev-options: "--qev-options" goes to the program; by default it opens the loader options' => sub {
    my $qevl = product('qevl');
    plan skip_all => "no qevl in $BUILD" unless $qevl;
    my $dir = tempdir(CLEANUP => 1);
    spew("$dir/args.pl", "print qq{ARGV=<\$_>\n} for \@ARGV;\nexit 4;\n");
    my $code = "-Mstrict;print qq{ran\\n}";
    is_deeply [map { $_->{exit} } qevc($dir, '--qevl', $qevl, '-o', 'takes', 'args.pl'),
                                  qevc($dir, '--qevl', $qevl, '--no-qev-options', '-o', 'refuses', 'args.pl'),
                                  qevc($dir, '--no-qev-options', '-o', 'refuses.qev', 'args.pl')],
        [0, 0, 0], 'packed with and without the option, and an archive with it';
    # The loader's output mode keeps the archive's choice.
    my $r = run_cmd(command => [$qevl, '-q', '-B', "-O$dir/repacked", "$dir/refuses.qev"], dir => $dir);
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'the archive packed by qevl -B -O';
    my $all = "ARGV=<--qev-options>\nARGV=<$code>\n";
    my @cases = (
        ['takes', ['--qev-options', $code], "ran\n", 4],
        ['takes', ['--qev-options', '--reuse', 'x'], '', 1],
        ['refuses', ['--qev-options', $code], $all, 4],
        ['refuses', ['--qev-options', '--reuse', 'x'], "ARGV=<--qev-options>\nARGV=<--reuse>\nARGV=<x>\n", 4],
        ['repacked', ['--qev-options', $code], $all, 4],
    );
    for my $case (@cases) {
        my ($prog, $args, $out, $exit) = @$case;
        $r = run_cmd(command => ["$dir/$prog", @$args], dir => $dir);
        is_deeply [@$r{qw(exit out)}], [$exit, $out], "$prog @$args[0, 1]";
    }
};

subtest '$^X in a program packed with --host-perl: one warning, and the packing goes on' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my @cases = (
        ['system $^X', 'system $^X, q{-e1};', 1], ['${^X}', 'print ${^X};', 1],
        ['English', 'use English; print $EXECUTABLE_NAME;', 1],
        ['in a comment', "# runs \$^X\nprint 1;", 0], ['in POD', "print 1;\n\n=pod\n\n\$^X\n\n=cut", 0],
        ['after __END__', "print 1;\n__END__\n\$^X", 0],
    );
    for my $case (@cases) {
        my ($name, $text, $warns) = @$case;
        spew("$dir/prog.pl", "$text\n");
        unlink "$dir/prog.qev";
        my $r = qevc($dir, '--host-perl', '-o', 'prog.qev', 'prog.pl');
        is $r->{exit}, 0, "$name: packed";
        ok -f "$dir/prog.qev", "$name: written";
        is $r->{err}, $warns ? qq{qevc: prog.pl uses \$^X, which is "perl" in the packed program (--host-perl): }
                               . "starting perl from it needs a perl on the host\n" : '',
            "$name: " . ($warns ? 'the warning' : 'no warning');
        # Without the option $^X is the program's own perl: nothing to say.
        unlink "$dir/prog.qev";
        $r = qevc($dir, '-o', 'prog.qev', 'prog.pl');
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$name: without --host-perl, no warning";
    }
};

done_testing;
