package XSFixture;
# Builds small XS modules at test time: a module's .pm and its shared library
# under auto/, in a library directory of the test's own. The library holds
# the module's XS_VERSION (so that a .pm of another version refuses it, as
# perl's own check does) and a "marker" function that names the copy.
use strict;
use warnings;
use Exporter 'import';
use Config;
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use ExtUtils::ParseXS ();
use PackedReader qw(spew);

our @EXPORT_OK = qw(build_xs_module xs_unavailable);

# Why XS modules cannot be built here, or nothing.
sub xs_unavailable {
    my $cc = (split ' ', $Config{cc})[0];
    return "no C compiler ($cc)" if !grep { -x "$_/$cc" } split /:/, $ENV{PATH} // '';
    return 'no perl headers' if !-f "$Config{archlibexp}/CORE/perl.h";
    return;
}

# build_xs_module(lib => DIR, module => 'Foo::Bar', version => '1.23',
#                 marker => TEXT, boot => 'XSLoader' | 'DynaLoader',
#                 perl => EXTRA PERL CODE)
# Writes DIR/Foo/Bar.pm and DIR/auto/Foo/Bar/Bar.so; dies on failure.
sub build_xs_module {
    my (%o) = @_;
    my ($lib, $module, $version) = @o{qw(lib module version)};
    my $boot = $o{boot} // 'XSLoader';
    my @parts = split /::/, $module;
    my $auto = join '/', $lib, 'auto', @parts;
    (my $pm = "$lib/" . join('/', @parts) . '.pm') =~ s{/[^/]+\z}{};
    make_path($auto, $pm);
    my $work = tempdir(CLEANUP => 1);
    my $marker = $o{marker} // "$module $version";
    $marker =~ s/(["\\])/\\$1/g;
    spew("$work/mod.xs", <<"XS");
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

MODULE = $module    PACKAGE = $module

const char *
marker()
  CODE:
    RETVAL = "$marker";
  OUTPUT:
    RETVAL
XS
    ExtUtils::ParseXS->new->process_file(filename => "$work/mod.xs", output => "$work/mod.c",
                                         prototypes => 0, typemap => []);
    my $so = "$auto/$parts[-1].$Config{dlext}";
    my @cc = (split(' ', $Config{cc}), split(' ', $Config{ccflags}), split(' ', $Config{cccdlflags}),
              split(' ', $Config{optimize}), "-DVERSION=\"$version\"", "-DXS_VERSION=\"$version\"",
              "-I$Config{archlibexp}/CORE", '-c', "$work/mod.c", '-o', "$work/mod.o");
    system(@cc) == 0 or die "cannot compile $module: @cc\n";
    my @ld = (split(' ', $Config{ld}), split(' ', $Config{lddlflags}), "$work/mod.o", '-o', $so);
    system(@ld) == 0 or die "cannot link $module: @ld\n";
    my $loader = $boot eq 'DynaLoader'
        ? "require DynaLoader;\nour \@ISA = ('DynaLoader');\n__PACKAGE__->bootstrap(\$VERSION);\n"
        : "require XSLoader;\nXSLoader::load(__PACKAGE__, \$VERSION);\n";
    spew("$pm/$parts[-1].pm", "package $module;\nuse strict;\nour \$VERSION = '$version';\n"
        . $loader . ($o{perl} // '') . "1;\n");
    return $so;
}

1;
