#!/usr/bin/perl
# Programs whose modules and files qevc finds by reading their text rather
# than by compiling them: modules loaded under names computed from a literal
# namespace (packed whole, said at packing time), modules named as strings
# (roles), names that another module claims in %INC, and data files that a
# module reads beside itself. Each is packed with no options and run where
# no Perl is installed, against perl running the program.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Basename qw(dirname);
use File::Path qw(make_path);
use PackedReader qw($TOP spew product_or_skip isolated_work);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;
my $work = isolated_work(open => 1);
my $QEVC = "$TOP/tools/qevc";

# The author's modules, under lib/ of the work directory.
my %LIB = (
    'Shape/Square.pm'    => "package Shape::Square; sub new { bless {}, shift } sub sides { 4 } 1;\n",
    'Shape/Tri/Right.pm' => "package Shape::Tri::Right; sub new { bless {}, shift } sub sides { 3 } 1;\n",
    # Loads by a sub of its own, as Log::Any's adapters are loaded.
    'Drawer.pm' => <<'PM',
package Drawer;
sub _load { my ($class) = @_; eval "require $class; 1" or die $@; return $class }
sub shape { my (undef, $name) = @_; return _load("Shape::$name")->new }
1;
PM
    # Module::Pluggable's default search path: Drawer::Tools::Plugin.
    'Drawer/Tools.pm'             => "package Drawer::Tools;\nuse Module::Pluggable require => 1;\n1;\n",
    'Drawer/Tools/Plugin/Pen.pm'  => "package Drawer::Tools::Plugin::Pen; 1;\n",
    'Drawer/Tools/Plugin/Ruler.pm' => "package Drawer::Tools::Plugin::Ruler; 1;\n",
    # A role named only as a string.
    'Greeter.pm' => "package Greeter;\nuse Role::Tiny::With;\nwith 'Greeter::Polite';\nsub new { bless {}, shift }\n1;\n",
    'Greeter/Polite.pm' => "package Greeter::Polite;\nuse Role::Tiny;\nsub greet { 'good day' }\n1;\n",
    # Claims the names of the classes it makes, as Exception::Class does;
    # Claim::Errors, a real file, has its own name claimed by its maker.
    'Claim/Maker.pm' => <<'PM',
package Claim::Maker;
sub import {
    shift;
    for my $class (@_) {
        (my $file = "$class.pm") =~ s{::}{/}g;
        $INC{$file} = __FILE__;
        no strict 'refs';
        *{"${class}::new"} = sub { bless {}, shift };
    }
}
1;
PM
    'Claim/Errors.pm' => <<'PM',
package Claim::Errors;
use Claim::Maker 'Claim::Errors', 'Claim::Errors::NotFound';
@Claim::Errors::NotFound::ISA = ('Claim::Errors');
sub describe { 'described by ' . __PACKAGE__ }
1;
PM
    # A real Exception::Class: Err's own name is claimed too.
    'Err.pm' => "package Err;\nuse Exception::Class ('Err', 'Err::NotFound' => { isa => 'Err' });\nsub hint { 'see the manual' }\n1;\n",
    # Data files beside modules, three ways of naming them.
    'Text/Words.pm' => <<'PM',
package Text::Words;
use File::Basename qw(dirname);
sub get { my $name = shift; open my $fh, '<', dirname(__FILE__) . "/resources/$name.txt" or die "$name: $!\n"; local $/; return <$fh> }
1;
PM
    'Text/resources/a.txt' => "alpha\n",
    'Text/resources/b.txt' => "beta\n",
    'Text/Catalog.pm' => <<'PM',
package Text::Catalog;
use File::Basename qw(dirname);
use File::Spec;
sub get { open my $fh, '<', File::Spec->catfile(dirname(__FILE__), 'data', 'catalog.txt') or die "$!\n"; local $/; return <$fh> }
1;
PM
    'Text/data/catalog.txt' => "one catalog\n",
    'Text/Table.pm' => <<'PM',
package Text::Table;
(my $dir = __FILE__) =~ s/\.pm$//;
sub get { open my $fh, '<', "$dir/cells.txt" or die "$!\n"; local $/; return <$fh> }
1;
PM
    'Text/Table/cells.txt' => "cells\n",
    # A distribution's shared files, found by File::ShareDir through @INC.
    'Greet.pm' => <<'PM',
package Greet;
use File::ShareDir qw(dist_file);
sub hello { open my $fh, '<', dist_file('Greet-Data', 'hello.txt') or die "$!\n"; local $/; return <$fh> }
1;
PM
    'auto/share/dist/Greet-Data/hello.txt' => "hello from the share\n",
);
for my $name (sort keys %LIB) {
    make_path(dirname("$work/lib/$name"));
    spew("$work/lib/$name", $LIB{$name});
}

# What qevc says when it packs a namespace (or the files beside a module).
sub namespace_line {
    my ($by, $namespace, $count) = @_;
    return qr/qevc: \Q$by\E loads modules under \Q$namespace\E:: by computed names: packed \Q$namespace\E::\* \($count modules?, \d+ bytes\); -X '\Q$namespace\E::\*' leaves it out\n/;
}
sub data_line {
    my ($by, $what) = @_;
    return qr/qevc: \Q$by\E reads files beside it: packed \Q$what\E \(.*\)\n/;
}

my @cases = (
    { name => 'a module required by a computed path',
      program => q{my $x = shift // 'Square'; require "Shape/$x.pm"; print "Shape::$x"->sides, "\n";},
      says => [namespace_line('prog.pl', 'Shape', 2)], listed => { 'lib/Shape/Tri/Right.pm' => 'namespace' } },
    { name => 'classes loaded in an eval string and called by a computed name',
      program => q{for my $x (qw(Square Tri::Right)) { eval "require Shape::$x; 1" or die $@; print "Shape::$x"->new->sides, "\n" }},
      says => [namespace_line('prog.pl', 'Shape', 2)] },
    { name => 'eval "use $class" on a name joined to a literal namespace',
      program => q{my $class = 'Shape::' . (shift // 'Tri::Right'); eval "use $class; 1" or die $@; print $class->sides, "\n";},
      says => [namespace_line('prog.pl', 'Shape', 2)] },
    { name => 'Module::Load',
      program => qq{use Module::Load;\nmy \$x = 'Square';\nload "Shape::\$x";\nprint "Shape::\$x"->sides, "\\n";\n},
      says => [namespace_line('prog.pl', 'Shape', 2)] },
    { name => 'Module::Runtime',
      program => qq{use Module::Runtime qw(use_module);\nprint use_module("Shape::Tri::" . 'Right')->sides, "\\n";\n},
      says => [namespace_line('prog.pl', 'Shape::Tri', 1)] },
    { name => 'a packed module that loads through a sub of its own',
      program => qq{use Drawer;\nprint Drawer->shape('Tri::Right')->sides, "\\n";\n},
      says => [namespace_line('lib/Drawer.pm', 'Shape', 2)] },
    { name => "Module::Pluggable's default search path, listed and required",
      program => qq{use Drawer::Tools;\nprint join(' ', Drawer::Tools->plugins), "\\n";\n},
      says => [namespace_line('lib/Drawer/Tools.pm', 'Drawer::Tools::Plugin', 2)],
      listed => { 'lib/Drawer/Tools/Plugin/Pen.pm' => 'namespace' } },
    { name => 'a role named as a string',
      program => qq{require Greeter;\nprint Greeter->new->greet, "\\n";\n},
      listed => { 'lib/Greeter/Polite.pm' => 'source' } },
    { name => 'a module whose own name another module claims',
      # (Loaded through "use if", which the reading of use statements passes by.)
      program => qq{use if 1, 'Claim::Errors';\nprint Claim::Errors::NotFound->new->describe, "\\n";\n},
      listed => { 'lib/Claim/Errors.pm' => 'claimed name' } },
    { name => 'an Exception::Class class in a file of its own',
      program => q{use Err; eval { Err::NotFound->throw('gone') }; print ref $@, ': ', $@->message, '; ', Err->hint, "\n";},
      listed => { 'lib/Err.pm' => 'claimed name' } },
    { name => 'a DBI driver chosen by the connection string',
      program => qq{use DBI;\nmy \$dbh = DBI->connect('dbi:SQLite:dbname=:memory:', '', '', { RaiseError => 1 });\n}
               . qq{print \$dbh->selectrow_array('select 6 * 7'), "\\n";\n},
      says => [qr/qevc: lib\/DBI\.pm loads modules under DBD:: by computed names: packed DBD::\* \(\d+ modules, \d+ KB\); -X 'DBD::\*' leaves it out\n/],
      listed => { 'lib/DBD/SQLite.pm' => 'namespace', "lib/auto/DBD/SQLite/SQLite.so" => 'companion' } },
    { name => 'data files beside modules',
      program => qq{use Text::Words;\nuse Text::Catalog;\nuse Text::Table;\nprint Text::Words::get(\$_) for qw(a b);\nprint Text::Catalog::get(), Text::Table::get();\n},
      says => [data_line('lib/Text/Catalog.pm', 'lib/Text/data/catalog.txt'), data_line('lib/Text/Table.pm', 'lib/Text/Table/cells.txt'),
               data_line('lib/Text/Words.pm', 'lib/Text/resources/')],
      listed => { 'lib/Text/resources/b.txt' => 'data file', 'lib/Text/Table/cells.txt' => 'data file' } },
    { name => "a distribution's shared file",
      program => qq{use Greet;\nprint Greet::hello();\n},
      says => [qr/qevc: lib\/Greet\.pm reads files from the module search path: packed lib\/auto\/share\/dist\/Greet-Data\/hello\.txt \(21 bytes\)\n/],
      listed => { 'lib/auto/share/dist/Greet-Data/hello.txt' => 'data file' } },
    { name => 'data files beside modules, in a clean run',
      qevc => ['--clean'],
      program => qq{use Text::Words;\nprint Text::Words::get('b');\n},
      says => [data_line('lib/Text/Words.pm', 'lib/Text/resources/')] },
);

# Packs prog.pl with the options given; returns the packing run.
sub pack_program {
    my (@options) = @_;
    unlink "$work/prog";
    return run_cmd(command => [$^X, $QEVC, '--qevl', $QEVL, '-I', 'lib', @options, '-o', 'prog', 'prog.pl'], dir => $work);
}

# Member => reason, as qevc --list gives them (before their sizes).
sub listing {
    my (@options) = @_;
    my $r = pack_program('--list', @options);
    return { map { /\A(.*?)\s+\d+\s+\d+\s\s((?:lib|script)\/\S+)\z/ ? ($2 => $1) : () } split /\n/, $r->{out} };
}

for my $case (@cases) {
    subtest $case->{name} => sub {
        spew("$work/prog.pl", "use strict;\nuse warnings;\n$case->{program}\n");
        my $perl = run_cmd(command => [$^X, '-Ilib', 'prog.pl'], dir => $work);
        is $perl->{exit}, 0, 'runs under perl' or diag $perl->{err};
        my $r = pack_program(@{ $case->{qevc} // [] });
        is $r->{exit}, 0, 'packed' or diag $r->{err};
        my @says = @{ $case->{says} // [] };
        like $r->{err}, qr/\A${\ join '', @says}\z/, @says ? 'saying what it packed' : 'without a word';
        my $packed = run_cmd(command => [$SANDBOX, "$work/prog"], dir => $work);
        is_deeply [@$packed{qw(exit out err)}], [@$perl{qw(exit out err)}], 'packed, as under perl'
            or diag $packed->{err};
        return if !$case->{listed};
        my $list = listing(@{ $case->{qevc} // [] });
        is $list->{$_}, $case->{listed}{$_}, "--list: $_ ($case->{listed}{$_})" for sort keys %{ $case->{listed} };
    };
}

subtest '-X leaves a namespace out, without a word of it' => sub {
    spew("$work/prog.pl", q{my $x = shift // 'Square'; require "Shape/$x.pm"; print "Shape::$x"->sides, "\n";});
    my $r = pack_program('-X', 'Shape::*');
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'packed, without a word';
    my $packed = run_cmd(command => [$SANDBOX, "$work/prog"], dir => $work);
    like $packed->{err}, qr/\ACan't locate Shape\/Square\.pm in \@INC/, 'the plug-in is not there';
    $r = pack_program('-X', 'Shape::Tri::*');
    like $r->{err}, qr/\A${\ namespace_line('prog.pl', 'Shape', 1)}\z/, 'a namespace inside it: the rest is packed';
    ok !exists listing('-X', 'Shape::Tri::*')->{'lib/Shape/Tri/Right.pm'}, 'and the one named is left out';
};

subtest 'a load whose name has no literal namespace is named, unless runs are recorded' => sub {
    spew("$work/prog.pl", qq{my \$class = shift;\neval "require \$class; 1" or die \$@;\nprint \$class->sides, "\\n";\n});
    my $r = pack_program();
    is $r->{exit}, 0, 'packed';
    is $r->{err}, qq{qevc: prog.pl loads a module by a name computed at run time (require \$class): name it with -M}
        . qq{ (a namespace with -M 'Name::*'), or record a run that loads it with --run-args\n}, 'with the options that add it';
    $r = pack_program('--run-args', 'Shape::Square', '--run-args', 'Shape::Tri::Right');
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'two recorded runs: packed without a word';
    for my $class ('Shape::Square', 'Shape::Tri::Right') {
        my $packed = run_cmd(command => [$SANDBOX, "$work/prog", $class], dir => $work);
        is_deeply [@$packed{qw(exit out err)}], [0, ($class =~ /Right/ ? 3 : 4) . "\n", ''], "the run with $class was recorded";
    }
};

subtest "a file of the program's own library directory, put in \@INC at run time" => sub {
    make_path("$work/own");
    spew("$work/own/helpers.pl", "sub helper { 'helped' }\n1;\n");
    spew("$work/prog.pl", qq{unshift \@INC, 'own';\nrequire 'helpers.pl';\nprint helper(), "\\n";\n});
    my $r = pack_program();
    is $r->{exit}, 0, 'packed';
    is $r->{err}, "qevc: prog.pl requires helpers.pl, which no directory of the module search path holds when packing:"
        . " not packed; give its directory with -I, or record a run that loads it with --run-args\n", 'and said so';
    $r = pack_program('-I', 'own');
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'with its directory given: packed without a word';
    my $packed = run_cmd(command => [$SANDBOX, "$work/prog"], dir => "$work/lib");
    is_deeply [@$packed{qw(exit out err)}], [0, "helped\n", ''], 'and found packed';
};

subtest 'what is too large to pack is named with the option that adds it' => sub {
    make_path("$work/big/Big", "$work/big/Pic/images");
    spew("$work/big/Big/Huge.pm", "package Big::Huge;\n1;\n" . ('#' x 70 . "\n") x 70_000);
    spew("$work/big/Pic.pm", qq{package Pic;\nuse File::Basename qw(dirname);\nsub path { dirname(__FILE__) . "/Pic/images/\$_[0]" }\n1;\n});
    spew("$work/big/Pic/images/large.bin", "\0" x (5 << 20));
    spew("$work/prog.pl", qq{use Pic;\nmy \$x = shift // 'Huge';\nrequire "Big/\$x.pm";\nprint Pic::path('large.bin'), "\\n";\n});
    my $r = pack_program('-I', 'big', '--list');
    is $r->{exit}, 0, 'listed';
    is $r->{err}, "qevc: prog.pl loads modules under Big:: by computed names, and Big::* (1 module, 4.7 MB) is too large"
        . " to pack whole: add what it needs with -M 'Big::Name' or -M 'Big::*', or record a run that loads it with --run-args\n"
        . "qevc: lib/Pic.pm reads files beside it, and lib/Pic/images/ (1 file, 5.0 MB) is too large to pack: add those it"
        . " needs with -a FILE=Pic/images/NAME\n", 'both named, with the options';
    unlike $r->{out}, qr{lib/(?:Big/Huge\.pm|Pic/images)}, 'neither is packed';
};

done_testing;
