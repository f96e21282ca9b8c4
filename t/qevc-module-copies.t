#!/usr/bin/perl
# A packed program loads the copy of each module that perl on the packing
# host loads for it, also where the runtime carries a copy of its own: newer
# copies of modules that the runtime's records hold (pure Perl and XS), XS
# modules that boot through DynaLoader as well as through XSLoader, on a
# cold start, a warm one and a clean one, and run by qevl from an archive.
# Beside that, what such a program sees of itself as under perl: __FILE__
# of the program and of a module (with a data file beside it), $! and the
# status of a die, a dying INIT block. Run where no Perl is installed,
# against perl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use PackedReader qw($TOP slurp spew product_or_skip);
use QevRun qw(run_cmd sandbox_unavailable);
use XSFixture qw(build_xs_module xs_unavailable);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable() // xs_unavailable();
plan skip_all => $why if $why;

delete @ENV{ grep { /\AQEV_/ } keys %ENV };
delete @ENV{qw(PERL5LIB PERLLIB PERL5OPT)};
my $work = tempdir(CLEANUP => 1);
chmod 0755, $work;
$ENV{TMPDIR} = "$work/base";
mkdir $ENV{TMPDIR} or die $!;

# Newer copies of modules that the runtime carries too, and one of the
# program's own that boots through DynaLoader.
my $LIB = "$work/newer";
build_xs_module(lib => $LIB, module => 'List::Util', version => '9.01',
                perl => "sub first { 'fixture' }\n");
build_xs_module(lib => $LIB, module => 'Digest::SHA', version => '99.02', boot => 'DynaLoader');
build_xs_module(lib => $LIB, module => 'Local::DynaBoot', version => '0.5', boot => 'DynaLoader',
                perl => "sub file { __FILE__ }\n"
                      . "sub data { my \$f = __FILE__; \$f =~ s{[^/]+\\z}{data.txt}; open(my \$h, '<', \$f) or return \"\$f: \$!\"; scalar <\$h> }\n");
spew("$LIB/Local/data.txt", "beside the module\n");
# A module marked for removal from perl's core warns only when loaded from
# perl's own library directory, never packed.
spew("$LIB/Local/Old.pm", "package Local::Old;\nuse deprecate;\n1;\n");
mkdir "$LIB/Time" or die "$LIB/Time: $!";
spew("$LIB/Time/Local.pm", "package Time::Local;\nour \$VERSION = '99.03';\nsub marker { 'pure-Perl fixture' }\n1;\n");

my %PROGRAM = (
    copies => <<'PL',
use List::Util; use Digest::SHA; use Local::DynaBoot; use Time::Local;
print join("\n", List::Util::marker(), List::Util::first(), Digest::SHA::marker(),
                 Local::DynaBoot::marker(), Time::Local::marker(), $Time::Local::VERSION), "\n";
PL
    self => <<'PL',
use Local::DynaBoot;
use Local::Old;
print __FILE__ eq $0 ? "program named by \$0\n" : "program named " . __FILE__ . " not $0\n";
my $file = Local::DynaBoot::file();
print $file eq $INC{'Local/DynaBoot.pm'} ? "module named by its \%INC entry\n" : "module $file\n";
print Local::DynaBoot::data();
require DynaLoader;
die "dies with the status of perl's \$!\n";
PL
    # perl's $! is 0 here: the status of the die is 255.
    errno => "require DynaLoader;\ndie qq{dies where \\\$! is 0\\n};\n",
    init => "INIT { die qq{an INIT block dies\\n} }\nprint qq{not reached\\n};\n",
);

my %packed;
for my $name (sort keys %PROGRAM) {
    spew("$work/$name.pl", $PROGRAM{$name});
    my $out = "$work/$name";
    my $r = run_cmd(command => [$^X, "$TOP/tools/qevc", '--qevl', $QEVL, '-I', $LIB,
                                '-a', "$LIB/Local/data.txt=Local/data.txt", '-o', $out, "$work/$name.pl"]);
    is $r->{exit}, 0, "$name packed" or diag $r->{err};
    $packed{$name} = $out;
}

my $list = run_cmd(command => [$^X, "$TOP/tools/qevc", '--list', '-I', $LIB, "$work/self.pl"]);
like $list->{out}, qr{^\S.*\slib/auto/Local/DynaBoot/DynaBoot\.so$}m, 'the DynaLoader module\'s library is packed';
unlike $list->{out}, qr{lib/DynaLoader\.pm$}m, 'the host\'s DynaLoader.pm is not: the runtime\'s stays';

my $archive = "$work/copies.qev";
my $r = run_cmd(command => [$^X, "$TOP/tools/qevc", '-I', $LIB, '-o', $archive, "$work/copies.pl"]);
is $r->{exit}, 0, 'the archive alone' or diag $r->{err};

# name => how to start it (the packed program, or qevl with the archive).
my @starts = (
    ['cold start', {}],
    ['warm start', {}],
    ['clean run', { QEV_GLOBAL_CLEAN => 1 }],
);

for my $name (sort keys %PROGRAM) {
    my $want = run_cmd(command => [$^X, "-I$LIB", "$work/$name.pl"], dir => $work);
    for my $start (@starts) {
        my ($how, $env) = @$start;
        my @command = ($packed{$name});
        subtest "$name, $how" => sub {
            my $got = run_cmd(command => \@command, env => $env, dir => $work, sandbox => 1);
            is $got->{out}, $want->{out}, 'the same output';
            is $got->{exit}, $want->{exit}, "the same status ($want->{exit})";
            is $got->{err}, $want->{err} =~ s{\Q$work/$name.pl\E}{$packed{$name}}gr, 'the same messages';
        };
    }
}

# qevl carries the runtime's own copies as records; the archive's win once
# the archive is unpacked (a cold start of qevl unpacks it with the
# runtime's own modules, and a pure-Perl one that it loads for that stays).
run_cmd(command => [$QEVL, $archive], dir => $work, sandbox => 1);
my $want = run_cmd(command => [$^X, "-I$LIB", "$work/copies.pl"], dir => $work);
for my $start (['warm start', {}], ['clean run', { QEV_GLOBAL_CLEAN => 1 }]) {
    my ($how, $env) = @$start;
    my $got = run_cmd(command => [$QEVL, $archive], env => $env, dir => $work, sandbox => 1);
    my @lines = split /\n/, $want->{out};
    like $got->{out}, qr/^\Q$_\E$/m, "qevl running the archive, $how: $_" for @lines[0 .. 3];
}

done_testing;
