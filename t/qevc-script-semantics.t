#!/usr/bin/perl
# A program packed by qevc sees what perl gives a program it runs: no caller
# at its top level (a modulino runs), main::DATA after __END__, and the
# switches of its "#!" line. Each program is run by perl and packed (without
# the host's Perl where the sandbox can be made), and both must agree. A
# switch that a packed program cannot honour is refused when packing.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use VostrelTest qw($TOP write_file read_file run);
use QevRun qw(run_cmd sandbox_unavailable);

my $QEVC  = "$TOP/tools/qevc";
my $BUILD = $ENV{QEV_BUILD_DIR} // "$TOP/build";
plan skip_all => "no built qevl in $BUILD (set QEV_BUILD_DIR)" if !-x "$BUILD/qevl";

local $ENV{QEV_TMPDIR} = tempdir(CLEANUP => 1);
local $ENV{USER} = 'qevcsemantics';
my $sandbox = !defined sandbox_unavailable();
note $sandbox ? 'packed programs run without the host\'s Perl'
              : 'packed programs run beside the host\'s Perl: no sandbox can be made here';

# perl => the switches perl needs on its command line as well (perl refuses
# -C on the "#!" line alone, as a kernel start passes it on).
my @programs = (
    {   name => 'modulino: main() runs, caller sees only its own frames',
        program => <<'END', args => ['a', 'b'], want => qr/^main ran with a b\n/m,
#!/usr/bin/perl
use strict;
use warnings;
use Carp ();
sub main {
    print "main ran with @ARGV\n";
    my @frames;
    for (my $i = 0; my @c = caller($i); $i++) { push @frames, "$c[3] at line $c[2]" }
    print "frames: @frames\n";
    print 'package of the caller: ', scalar(caller), "\n";
    print 'no caller arguments: ', scalar(() = caller), "\n";
    inner();
    return 3;
}
sub inner { print 'from Carp: ', Carp::shortmess('here') =~ /line (\d+)/ ? "line $1" : 'none', "\n" }
my @top = caller;
print 'top level frames: ', scalar(@top), "\n";
BEGIN { print 'in BEGIN: ', (caller(1) ? 'a caller' : 'none'), "\n" }
exit main() unless caller;
print "not a program\n";
END
    },
    {   name => 'main::DATA after __END__',
        program => <<'END', want => qr/got: first\ngot: second\n/,
use strict;
use warnings;
print "got: $_" while <DATA>;
print __FILE__ =~ /QEV\.pm/ ? "runtime file\n" : "own file\n";
__END__
first
second
END
    },
    {   name => 'the package DATA after __DATA__',
        program => <<'END', want => qr/\Adata: x\n\z/,
package Other;
print "data: $_" while <Other::DATA>;
print "main DATA too\n" if defined fileno(main::DATA);
__DATA__
x
END
    },
    {   name => '#!perl -wl: line ends and warnings',
        program => <<'END', want => qr/\Aone\ntwo\n\z/,
#!/usr/bin/perl -wl
print "one";
print "two";
my $x;
my $y = "a" . $x;
END
    },
    {   name => '-0 forms: paragraph mode, then -l takes $/',
        program => <<'END', input => "a\nb\n\n\nc\n", want => qr/\A\[a\nb\n\n\]\[c\n\]\n\n2\n\n\z/,
#!/usr/bin/perl -00 -l
my @p = <STDIN>;
print join '', map { "[$_]" } @p;
print scalar @p;
END
    },
    {   name => '-0777 slurps',
        program => "#!/usr/bin/perl -0777\nmy \@all = <STDIN>;\nprint scalar(\@all), \"\\n\";\n",
        input => "a\nb\n", want => qr/\A1\n\z/,
    },
    {   name => '-CSA: UTF-8 standard handles and arguments',
        program => <<'END', perl => ['-CSA'], args => ["\xc3\xa9"], input => "\xe2\x98\xba\n",
#!/usr/bin/perl -CSA
my $in = <STDIN>;
chomp $in;
print length($in), ' ', length($ARGV[0]), " \x{263a}\n";
END
        want => qr/\A1 1 \xe2\x98\xba\n\z/,
    },
    {   name => '-CD: default layers of the file scope',
        program => <<'END', perl => ['-CD'],
#!/usr/bin/perl -CD
open(my $out, '>', 'out.txt') or die;
print {$out} "\x{e9}";
close $out;
print -s 'out.txt', "\n";
END
        want => qr/\A2\n\z/,
    },
    {   name => '-s: switches from the arguments',
        program => <<'END', args => ['-foo', '-bar=x y', '--', '-baz', 'rest'],
#!/usr/bin/perl -s
our ($foo, $bar, $baz);
print "foo=$foo bar=$bar baz=", $baz // 'unset', " args=@ARGV\n";
END
        want => qr/\Afoo=1 bar=x y baz=unset args=-baz rest\n\z/,
    },
    {   name => 'main::DATA after __END__ under "use utf8" reads characters',
        program => "use utf8;\nmy \$line = <DATA>;\nchomp \$line;\nprint length(\$line), \"\\n\";\n"
            . "__END__\n\xc3\xa9\xe2\x98\xba\n",
        want => qr/\A2\n\z/,
    },
    {   name => 'phases: CHECK and INIT blocks before the main code, which runs in the run phase',
        program => <<'PROGRAM', want => qr/\Abegin START\ncheck CHECK\ninit INIT\nrun RUN\nend END\n\z/,
BEGIN { print "begin ${^GLOBAL_PHASE}\n" }
INIT { print "init ${^GLOBAL_PHASE}\n" }
CHECK { print "check ${^GLOBAL_PHASE}\n" }
END { print "end ${^GLOBAL_PHASE}\n" }
print "run ${^GLOBAL_PHASE}\n";
PROGRAM
    },
    {   name => 'pod2usage(-input => __FILE__) reads the program\'s own POD',
        program => <<'PROGRAM', want => qr/\AUsage:\n +prog \[--all\]\n\nOptions:\n +--all\n +Everything\.\n/,
use Pod::Usage;
pod2usage(-input => __FILE__, -verbose => 1, -exitval => 3, -output => \*STDOUT);
__END__

=head1 SYNOPSIS

  prog [--all]

=head1 OPTIONS

=over 4

=item B<--all>

Everything.

=back

=cut
PROGRAM
    },
    # Said when packing; Perl-only modules are still found afterwards.
    {   name => 'a program that gives up root\'s privileges loads modules afterwards',
        packing => qr/\Aqevc: prog\.pl changes the user it runs as: [^\n]*shared library[^\n]*\n\z/,
        program => <<'PROGRAM', want => qr/\Aa\|b c\nas (?:nobody|before)\n\z/,
my $nobody = getpwnam('nobody');
if ($> == 0 && defined $nobody) { $< = $nobody; $> = $nobody }
require Text::ParseWords;
print join('|', Text::ParseWords::shellwords(q{a 'b c'})), "\n";
print defined $nobody && $> == $nobody ? "as nobody\n" : "as before\n";
PROGRAM
    },
);

for my $case (@programs) {
    subtest $case->{name} => sub {
        my $dir = tempdir(CLEANUP => 1);
        write_file("$dir/prog.pl", $case->{program});
        my $packing = run(script => $QEVC, dir => $dir,
                          args => ['--qevl', "$BUILD/qevl", '-o', 'prog', 'prog.pl']);
        is $packing->{exit}, 0, 'packed' or return diag $packing->{err};
        # Pod::Usage brings Encode, whose large tables nothing here names: the
        # line that says they are left out is no concern of these cases.
        like $packing->{err} =~ s/^qevc: left out the (?:encoding tables?|table of character names) .*\n//mgr,
            $case->{packing} // qr/\A\z/,
            $case->{packing} ? 'packed with the expected warning' : 'packed without a word';
        my @args = @{ $case->{args} // [] };
        my $input = $case->{input} // '';
        my $perl_dir = tempdir(CLEANUP => 1);
        my $packed_dir = tempdir(CLEANUP => 1);
        my $want = run_cmd(command => [$^X, @{ $case->{perl} // [] }, "$dir/prog.pl", @args],
                           dir => $perl_dir, stdin => $input);
        my $got = run_cmd(command => ["$dir/prog", @args], dir => $packed_dir, stdin => $input,
                          sandbox => $sandbox);
        like $want->{out}, $case->{want}, 'perl prints what the case expects';
        is $got->{out}, $want->{out}, 'the packed program prints the same';
        is $got->{exit}, $want->{exit}, "the same status ($want->{exit})";
        # Messages name the program's file, which differs; their number not.
        is scalar(() = $got->{err} =~ /\n/g), scalar(() = $want->{err} =~ /\n/g),
            'as many lines on standard error';
        is read_file("$packed_dir/out.txt"), read_file("$perl_dir/out.txt"), 'the same file written'
            if -e "$perl_dir/out.txt";
    };
}

# What makes qevc say, when packing, that a program changes the user it
# runs as: code that sets $< or $> (or their English names), or calls
# setuid; not a lexical of an English name, nor text, a comparison, a
# comment or POD. Program text, whether it is said.
my @user_changes = (
    ['$< = 1000;', 1],
    ['$> = 0;', 1],
    ['($<, $>) = (1000, 1000);', 1],
    ['local $> = 0;', 1],
    ["use English;\n\$EUID = 1000;", 1],
    ["use English;\n\$UID = 1000;", 1],
    ["use English qw(-no_match_vars);\n(\$REAL_USER_ID, \$EFFECTIVE_USER_ID) = (1, 1);", 1],
    ["require POSIX;\nPOSIX::setuid(1000);", 1],
    ["use POSIX qw(setuid);\nsetuid(1000);", 1],
    ["use English;\nmy \$UID = 1000;\nprint \$UID;", 0],
    ['our $UID = 1000;', 0],
    ["my %name = (q<\$> => 'scalar');", 0],
    ['print "$< = 0\n";', 0],
    ['print "root\n" if $> == 0;', 0],
    ["# \$> = 0\n1;", 0],
    ["1;\n\n=pod\n\n\$> = 0;\n\n=cut\n", 0],
    ["my \$text = <<'END';\n\n=head1 X\n\nEND\n\$> = 0;\n", 1],
    ['my %h = (setuid => 1); print $h{setuid};', 0],
);
for my $case (@user_changes) {
    my ($text, $says) = @$case;
    my $dir = tempdir(CLEANUP => 1);
    write_file("$dir/prog.pl", "$text\n");
    my $r = run(script => $QEVC, dir => $dir, args => ['-o', 'prog.qev', 'prog.pl']);
    is_deeply [$r->{exit}, $r->{err}],
        [0, $says ? "qevc: prog.pl changes the user it runs as: after that the packed program cannot read its"
                    . " private directory, and a module with a shared library loaded later fails\n" : ''],
        ($says ? 'said' : 'not said') . " for: $text";
}

# Switches a packed program cannot honour: one line naming the switch, no
# output written.
my @refused = (
    ['-T', "#!/usr/bin/perl -T\n1;\n", qr/-T/],
    ['-t', "#!/usr/bin/perl -w -t\n1;\n", qr/-t/],
    ['-n', "#!/usr/bin/perl -ln\nprint;\n", qr/-n/],
    ['-i', "#!/usr/bin/env perl -i.bak\n1;\n", qr/-i/],
    ['-C with an unknown letter', "#!/usr/bin/perl -CZ\n1;\n", qr/-CZ/],
);
for my $case (@refused) {
    my ($what, $text, $names) = @$case;
    my $dir = tempdir(CLEANUP => 1);
    write_file("$dir/prog.pl", $text);
    my $r = run(script => $QEVC, dir => $dir, args => ['--qevl', "$BUILD/qevl", '-o', 'prog', 'prog.pl']);
    isnt $r->{exit}, 0, "$what: refused";
    like $r->{err}, qr/\A[^\n]*\bprog\.pl\b[^\n]*\n\z/, "$what: one line naming the program";
    like $r->{err}, $names, "$what: the switch is named";
    ok !-e "$dir/prog", "$what: nothing written";
}

done_testing;
