#!/usr/bin/perl
# Programs whose modules and files are loaded at run time under computed
# names (a PerlIO layer, charnames tables, a plug-in named by a string, a
# file read from the module search path), packed with qevc and run where
# no Perl is installed: each prints what perl prints.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use File::Path qw(make_path);
use PackedReader qw($TOP slurp spew product_or_skip isolated_work);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;
my $work = isolated_work(open => 1);
my $QEVC = "$TOP/tools/qevc";

make_path("$work/plugins/Shape/Tri", "$work/plugins/data");
# A small namespace of plug-ins, loaded only by a computed name.
spew("$work/plugins/Shape/Square.pm", "package Shape::Square; sub sides { 4 } 1;\n");
spew("$work/plugins/Shape/Tri/Right.pm", "package Shape::Tri::Right; use parent -norequire, 'Shape::Base'; sub sides { 3 } 1;\n");
# A data file that a module looks for in every directory of @INC.
# Under perl it lies in a directory of @INC; packed, it is added with -a.
spew("$work/$_", "alpha\nbeta\n") for 'words.txt', 'plugins/data/words.txt';
spew("$work/plugins/Finder.pm", <<'PM');
package Finder;
sub find { my ($rel) = @_; for my $dir (grep { !ref } @INC) { return "$dir/$rel" if -f "$dir/$rel" } return }
1;
PM

# Reads the data file that -a adds, found as Finder finds it.
my $FIND_WORDS = qq{use Finder;\nmy \$f = Finder::find('data/words.txt') or die "not found\\n";\nopen my \$fh, '<', \$f or die; print <\$fh>;\n};

my @cases = (
    { name => 'a :encoding layer set at run time',
      program => qq{my \$layer = ':encoding(' . 'UTF-8)';\nbinmode STDOUT, \$layer or die;\nprint "caf\\x{e9} \\x{263a}\\n";\n} },
    { name => 'charnames looked up at run time',
      program => qq{use charnames ();\nmy \$n = 'LATIN SMALL LETTER E WITH ACUTE';\nprintf "%04X %s\\n", charnames::vianame(\$n), charnames::viacode(0x263A);\n} },
    { name => 'a \\N{} in a pattern compiled at run time',
      program => qq{my \$re = '\\\\N{GREEK SMALL LETTER ALPHA}';\nprint "\\x{3b1}" =~ /\$re/ ? "match\\n" : "no\\n";\n} },
    { name => 'plug-ins loaded by computed names, packed as a namespace',
      qevc => ['-I', 'plugins', '-M', 'Shape::*'],
      program => qq{for my \$p ('Square', 'Tri::Right') { my \$c = "Shape::\$p"; eval "require \$c" or die \$@; print "\$c ", \$c->sides, "\\n" }\n} },
    # The whole name comes from the arguments: no namespace to pack by itself.
    { name => 'a plug-in chosen by the arguments, seen by a recorded run',
      qevc => ['-I', 'plugins', '--run-args', "--shape 'Shape::Tri::Right'"],
      args => ['--shape', 'Shape::Tri::Right'],
      program => qq{my \%o = \@ARGV; my \$c = \$o{'--shape'}; eval "require \$c" or die \$@; print "\$c ", \$c->sides, "\\n";\n} },
    { name => 'a file added with -a FILE=NAME, found through @INC',
      qevc => ['-I', 'plugins', '-a', 'words.txt=data/words.txt'],
      program => $FIND_WORDS },
    # A clean run unpacks nothing else, but its data files it does.
    { name => 'a file added with -a, found in a clean run',
      qevc => ['--clean', '-I', 'plugins', '-a', 'words.txt=data/words.txt'],
      program => $FIND_WORDS },
    # The warning names the same file both ways, and comes explained.
    { name => 'diagnostics explaining a warning from perldiag.pod',
      program => qq{#line 1 "prog.pl"\nuse diagnostics;\nmy \$x;\nprint "a" . \$x, "\\n";\n} },
);

for my $case (@cases) {
    spew("$work/prog.pl", $case->{program});
    my @args = @{ $case->{args} // [] };
    my $perl = run_cmd(command => [$^X, '-Iplugins', 'prog.pl', @args], dir => $work);
    is $perl->{exit}, 0, "$case->{name}: runs under perl" or diag $perl->{err};
    unlink "$work/prog";
    my $r = run_cmd(command => [$^X, $QEVC, '--qevl', $QEVL, @{ $case->{qevc} // [] }, '-o', 'prog', 'prog.pl'], dir => $work);
    is_deeply [$r->{exit}, $r->{err}], [0, ''], "$case->{name}: packed";
    my $zip = Archive::Zip->new;
    my @members = $zip->read("$work/prog") == AZ_OK ? map { $_->fileName } $zip->members : ();
    # A layer built when the program runs may name any encoding: Encode
    # comes with every table it may load by name, the East Asian ones too;
    # a program without Encode gets none of them.
    my $encode = grep { $_ eq 'lib/Encode.pm' } @members;
    is scalar(grep { m{\Alib/auto/Encode/(?:JP|KR|CN|TW)/\w+\.so\z} } @members), $encode ? 4 : 0,
        "$case->{name}: Encode's tables come with a layer built at run time";
    $r = run_cmd(command => [$SANDBOX, "$work/prog", @args], dir => $work);
    is_deeply [@$r{qw(exit out err)}], [@$perl{qw(exit out err)}], "$case->{name}: packed, as under perl";
}

subtest 'what cannot be packed is refused at packing time' => sub {
    spew("$work/ok.pl", "print 1;\n");
    spew("$work/quits.pl", "use POSIX ();\nPOSIX::_exit(0);\n");
    my @refusals = (
        [['-M', 'No::Such::*'], 'ok.pl', 1,
         "qevc: cannot find No::Such::* (named with -M) under the module search path; nothing written\n"],
        [['-M', 'no/such.pl'], 'ok.pl', 1,
         "qevc: cannot find no/such.pl (named with -M) under the module search path; nothing written\n"],
        [['-a', 'missing.txt'], 'ok.pl', 1, "qevc: cannot read missing.txt (named with -a): No such file or directory\n"],
        [['-a', 'plugins'], 'ok.pl', 1, "qevc: cannot read plugins (named with -a): not a readable file\n"],
        [['-a', 'words.txt=../up.txt'], 'ok.pl', 2,
         qr/\Aqevc: -a wants FILE or FILE=NAME, NAME a relative path without '\.\.', not 'words\.txt=\.\.\/up\.txt'\n/],
        [['-M', '/etc/passwd'], 'ok.pl', 2, qr/\Aqevc: -M wants a module name, a namespace .* not '\/etc\/passwd'\n/],
        [['--run-args', "'open"], 'ok.pl', 1, "qevc: cannot split the arguments of --run-args ''open'\n"],
        [['--run-args', '-x'], 'quits.pl', 1, "qevc: cannot record a run of quits.pl with '-x': it ended before its END blocks\n"],
    );
    for my $case (@refusals) {
        my ($options, $program, $exit, $err) = @$case;
        unlink "$work/out.qev";
        my $r = run_cmd(command => [$^X, $QEVC, @$options, '-o', 'out.qev', $program], dir => $work);
        is $r->{exit}, $exit, "@$options: status $exit";
        ref $err ? like($r->{err}, $err, "@$options: the message") : is($r->{err}, $err, "@$options: the message");
        ok !-e "$work/out.qev", "@$options: nothing written";
    }
};

done_testing;
