#!/usr/bin/perl
# The program's own perl: in a program packed by qevc, $^X names a link in
# its private directory to the program's file, and started through it the
# program runs as the perl it was packed from, with the program's modules.
# Where no Perl is installed, a packed program runs $^X in a table of ways
# and says what each run printed and how it ended; perl running the same
# program says the same. prove, packed, runs a test file through $^X.
# --host-perl keeps "perl"; a clean run's perl works and leaves nothing;
# a program started under another name runs as itself; where no own perl
# can be named, $^X stays "perl", and under a relative TMPDIR it is named.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Data::Dumper ();
use File::Copy qw(copy);
use PackedReader qw($TOP slurp spew product_or_skip isolated_work user_dir listing);
use QevRun qw(run_cmd sandbox_unavailable);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;

my $work = isolated_work(open => 1);
delete @ENV{qw(PERL5LIB PERLLIB PERL5OPT PERLIO)};

sub qevc {
    my (@args) = @_;
    return run_cmd(command => [$^X, "$TOP/tools/qevc", '--qevl', $QEVL, @args], dir => $work);
}

# A run in a fresh directory of its own under $work: through the no-Perl
# sandbox, or by the host perl.
my $serial = 0;
sub run_in_new_dir {
    my (%o) = @_;
    my $dir = "$work/run" . ++$serial;
    mkdir $dir or die "$dir: $!";
    return run_cmd(%o, dir => $dir);
}

# A module that only the program's archive holds.
mkdir "$work/$_" or die "$work/$_: $!" for qw(lib lib/My t);
spew("$work/lib/My/Packed.pm", <<'PM');
package My::Packed;
use strict;
use Exporter 'import';
our @EXPORT_OK = ('greet');
sub greet { return 'greetings from the archive' }
1;
PM

# name, the arguments of $^X (or a whole command), its standard input, its
# environment, and files whose content counts after the run.
my @CASES = (
    { name => 'exit status',        args => ['-e', 'print "out\n"; exit 3'] },
    { name => 'die',                args => ['-e', 'die'] },
    { name => 'die in a script',    args => ['die.pl'] },
    { name => 'syntax error',       args => ['-e', 'print 1 +;'] },
    { name => '-c',                 args => ['-c', '-e', 'print 1'] },
    { name => '-c, script fails',   args => ['-c', 'bad.pl'] },
    { name => '-w',                 args => ['-w', '-e', 'my $x; print $x + 1, "\n"'] },
    { name => '-l',                 args => ['-le', 'print for 1 .. 2'] },
    { name => '-E',                 args => ['-E', 'say "said"'] },
    { name => '-I',                 args => ['-Iextra', '-e', 'print scalar(grep { $_ eq "extra" } @INC), "\n"'] },
    { name => 'PERL5LIB',           args => ['-e', 'print scalar(grep { $_ eq "extra" } @INC), "\n"'],
      env => { PERL5LIB => 'extra' } },
    { name => '-M, the archive\'s', args => ['-MMy::Packed=greet', '-e', 'print greet(), "\n"'] },
    { name => '-M, with a library', args => ['-MPOSIX=floor', '-e', 'print floor(2.5), "\n"'] },
    { name => '-M, missing',        args => ['-MNo::Such::Module', '-e', '1'] },
    { name => '-n',                 args => ['-ne', 'print "n: $_" if /o/', 'data.txt'] },
    { name => '-p',                 args => ['-pe', 's/o/0/g', 'data.txt'] },
    { name => '-i',                 args => ['-i.bak', '-pe', 's/^/> /', 'edit.txt'],
      files => ['edit.txt', 'edit.txt.bak'] },
    { name => 'script, arguments',  args => ['script.pl', 'a', 'b c'] },
    { name => 'script on stdin',    args => ['-', 'x', 'y'], stdin => qq{print "from stdin: \@ARGV\\n"; exit 4;\n} },
    { name => '-v',                 args => ['-v'] },
    { name => '-V:archname',        args => ['-V:archname'] },
    { name => 'END sets $?',        args => ['-e', 'END { $? = 6 }'] },
    { name => 'no such script',     args => ['nosuch.pl'] },
    { name => 'unknown switch',     args => ['-q', '-e', '1'] },
    { name => 'killed',             args => ['-e', 'kill "KILL", $$'] },
    { name => 'nested',             args => ['-e', 'exit system($^X, "-e", "print qq{inner\n}; exit 7") >> 8'] },
    { name => '#! line',            command => ['./hashbang.pl', 'q'] },
);

# The program: runs each case in turn and prints one line for each, the
# perl it runs shown as PERL.
my $cases = Data::Dumper->new([\@CASES], ['cases'])->Indent(1)->Useqq(1)->Sortkeys(1)->Dump;
spew("$work/runperl.pl", <<'PL' . $cases . <<'PL');
use strict;
use warnings;
use POSIX ();
use feature ();
use My::Packed ();

print "X=$^X\n";
sub spew { my ($f, $t) = @_; open my $fh, '>', $f or die "$f: $!"; print $fh $t; close $fh }
sub slurp { my ($f) = @_; open my $fh, '<', $f or return '(none)'; local $/; return scalar <$fh> }
# (@INC is perl's own: the host's library, or the program's.)
sub shown {
    my ($t) = @_;
    $t =~ s/\Q$^X\E/PERL/g;
    $t =~ s/\(\@INC contains: .*\)\./(\@INC contains: ...)./g;
    $t =~ s/\\/\\\\/g;
    $t =~ s/\n/\\n/g;
    $t =~ s/\t/\\t/g;
    return $t;
}
spew('data.txt', "one\ntwo\nthree\nfour\n");
spew('die.pl', "print qq{before\\n};\n\ndie 'boom';\n");
spew('bad.pl', "print 1;\nprint 2 +;\n");
spew('script.pl', "#!perl -w\nmy \$u;\nprint qq{\$0 [\@ARGV]}, \$u, qq{\\n};\nexit 5;\n");
spew('hashbang.pl', "#!$^X -l\nprint qq{hashbang \$0 \@ARGV};\n");
chmod 0755, 'hashbang.pl';
mkdir 'extra';
my $cases;
PL
for my $case (@$cases) {
    spew('edit.txt', "alpha\nbeta\n");
    spew('stdin', $case->{stdin} // '');
    my @command = $case->{command} ? @{ $case->{command} } : ($^X, @{ $case->{args} });
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        $ENV{$_} = $case->{env}{$_} for keys %{ $case->{env} // {} };
        open STDIN, '<', 'stdin' and open STDOUT, '>', 'out' and open STDERR, '>', 'err'
            or POSIX::_exit(120);
        exec { $command[0] } @command or POSIX::_exit(121);
    }
    waitpid $pid, 0;
    my $how = $? & 127 ? 'signal ' . ($? & 127) : 'status ' . ($? >> 8);
    print join("\t", $case->{name}, $how, shown(slurp('out')), shown(slurp('err')),
               map { shown(slurp($_)) } @{ $case->{files} // [] }), "\n";
}
PL

my $packing = qevc('-I', 'lib', '-o', 'runperl', 'runperl.pl');
is_deeply [$packing->{exit}, $packing->{err}], [0, ''], 'packed, without a word about $^X'
    or BAIL_OUT($packing->{err});

my $got = run_in_new_dir(command => ["$work/runperl"], sandbox => 1);
my $want = run_in_new_dir(command => [$^X, "$work/runperl.pl"], env => { PERL5LIB => "$work/lib" });
is $got->{exit}, 0, 'the packed program ran, without Perl on the host' or diag $got->{err};
is $want->{exit}, 0, 'so did perl' or diag $want->{err};

my $cache = user_dir("$work/base") . '/cache-';
my ($perl) = $got->{out} =~ /\AX=(\Q$cache\E[0-9a-f]{40}\/perl)\n/;
ok defined $perl, '$^X: "perl" in the program\'s private directory' or diag $got->{out};
is readlink($perl // ''), "$work/runperl", 'a link to the program';

sub rows { my ($out) = @_; return { map { (split /\t/, $_, 2)[0, 1] } grep { !/\AX=/ } split /\n/, $out } }
my ($own, $host) = (rows($got->{out}), rows($want->{out}));
for my $case (@CASES) {
    is $own->{ $case->{name} }, $host->{ $case->{name} } // 'missing', "$case->{name}: as perl";
}

subtest 'prove, packed, runs test files through $^X' => sub {
    plan skip_all => '/usr/bin/prove is not installed here' if !-f '/usr/bin/prove';
    my $r = qevc('-o', 'prove', '/usr/bin/prove');
    is $r->{exit}, 0, 'packed' or return diag $r->{err};
    spew("$work/t/pass.t", qq{print "1..2\\nok 1\\n";\nprint "ok 2 - \$^X\\n";\n});
    spew("$work/t/fail.t", qq{print "1..1\\nnot ok 1\\n";\n});
    my %want = ('t/pass.t' => [0, qr/^ok 2 - \Q$cache\E[0-9a-f]{40}\/perl$/m], 't/fail.t' => [1, qr/^not ok 1$/m]);
    for my $file (sort keys %want) {
        my ($status, $line) = @{ $want{$file} };
        my $run = run_cmd(command => ["$work/prove", '-v', $file], sandbox => 1, dir => $work);
        is $run->{exit}, $status, "$file: prove ends with $status" or diag $run->{err};
        like $run->{out}, $line, "$file: run by the own perl";
    }
};

subtest '--host-perl: $^X stays "perl"' => sub {
    spew("$work/x.pl", qq{print "X=\$^X\\n";\n});
    my $r = qevc('--host-perl', '-o', 'x-host', 'x.pl');
    is $r->{exit}, 0, 'packed';
    is $r->{err}, qq{qevc: x.pl uses \$^X, which is "perl" in the packed program (--host-perl): }
        . "starting perl from it needs a perl on the host\n", 'with the warning';
    $r = run_cmd(command => ["$work/x-host"], sandbox => 1, dir => $work);
    is_deeply [@$r{qw(exit out err)}], [0, "X=perl\n", ''], '$^X is "perl"';
};

subtest 'a clean run: its perl runs, each run leaves nothing' => sub {
    spew("$work/clean.pl", <<'PL');
print "X=$^X\n";
print `"$^X" -e 'print "inner X=\$^X\n"'`;
exit $? >> 8;
PL
    my $r = qevc('--clean', '-o', 'clean', 'clean.pl');
    is $r->{exit}, 0, 'packed with --clean' or return diag $r->{err};
    my $users = user_dir("$work/clean-base");
    mkdir "$work/clean-base", 0700;
    $r = run_cmd(command => ["$work/clean"], sandbox => 1, dir => $work, env => { TMPDIR => "$work/clean-base" });
    is $r->{exit}, 0, 'ran' or diag $r->{err};
    like $r->{out}, qr{\AX=\Q$users\E/temp-\d+/perl\ninner X=\Q$users\E/temp-\d+/perl\n\z},
        'the inner perl, started through the run\'s own, has its own directory';
    is listing($users), '', 'no directory left';
};

subtest 'started under another name, the program runs as itself' => sub {
    symlink "$work/runperl", "$work/tool" or die "tool: $!";
    my $r = run_in_new_dir(command => ["$work/tool"], sandbox => 1);
    is $r->{exit}, 0, 'ran' or diag $r->{err};
    like $r->{out}, qr/\AX=\Q$perl\E\n/, 'the program, with its own perl';
    is_deeply rows($r->{out}), $own, 'its runs of $^X as before';
};

# A program named "perl" (its front-end takes that name in its private
# directory): the program runs, and $^X is "perl". A relative TMPDIR is
# taken by its real path, so a change of directory loses nothing: the
# program has its own perl there.
subtest 'named "perl", $^X stays "perl"; under a relative TMPDIR it has its own' => sub {
    mkdir "$work/$_" or die "$work/$_: $!" for qw(named named/base rel rel/base);
    copy("$work/runperl", "$work/named/perl") or die "perl: $!";
    chmod 0755, "$work/named/perl";
    my $r = run_cmd(command => ["$work/named/perl"], sandbox => 1, dir => $work, env => { TMPDIR => "$work/named/base" });
    is $r->{exit}, 0, 'a program named "perl": ran' or diag $r->{err};
    like $r->{out}, qr/\AX=perl\n/, 'a program named "perl": $^X is "perl"';

    $r = run_cmd(command => ["$work/runperl"], sandbox => 1, dir => "$work/rel", env => { TMPDIR => 'base' });
    is $r->{exit}, 0, 'a relative TMPDIR: ran' or diag $r->{err};
    my $users = user_dir("$work/rel/base");
    like $r->{out}, qr{\AX=\Q$users\E/cache-[^/\n]+/perl\n}, 'a relative TMPDIR: the own perl at its real path';
};

done_testing;
