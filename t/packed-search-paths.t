#!/usr/bin/perl
# The search-path variables (PATH, LD_LIBRARY_PATH and the like) reach a
# packed program and every command it starts as the user set them: unset
# stays unset, empty stays empty, and the private directory is in none of
# them. So a command of the program's own name is the one on PATH (not the
# front-end that the private directory holds under that name), and no child
# loads libraries from the private directory. The program's own libraries
# are found all the same: XS modules linked against a library of the
# archive's "shlib/" members load where LD_LIBRARY_PATH is unset.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Config;
use File::Path qw(make_path);
use QevlTest qw($LIB product scratch run seen write_file make_zip install_frontend);

my $QEVL = product('qevl');
my $FE   = install_frontend();
my $t    = scratch();

my @VARS = qw(PATH LD_LIBRARY_PATH LIBPATH LIBRARY_PATH DYLD_LIBRARY_PATH SHLIB_PATH);

# Packs an archive with qevl; the program's path.
sub pack_program {
    my ($archive, $out) = @_;
    my $r = run(command => [$QEVL, '-q', '-B', "-O$out", $archive], tmp => $t);
    is $r->{exit}, 0, "packed $out" or diag $r->{err};
    return $out;
}

# Each start with a base directory of its own, LD_LIBRARY_PATH and the
# other variables as %env says (undef: unset).
my %start = (
    'packed program'             => sub { my ($program, $archive) = @_; [$program] },
    'front-end started directly' => sub { my ($program, $archive) = @_; [$FE, "-I$LIB", $archive] },
);

sub start_run {
    my ($kind, $program, $archive, $env, @args) = @_;
    my $base = scratch();
    chmod 0700, $base;
    return run(command => [@{ $start{$kind}->($program, $archive) }, @args], tmp => $base, env => $env);
}

# --- what the program and its children see ----------------------------------

my $SHOW = <<'MAIN';
my @vars = qw(PATH LD_LIBRARY_PATH LIBPATH LIBRARY_PATH DYLD_LIBRARY_PATH SHLIB_PATH);
sub show {
    my ($who, $env) = @_;
    print "$who=<$_ ", (exists $env->{$_} ? "'$env->{$_}'" : 'unset'), ">\n" for @vars;
}
show('APP', \%ENV);
my %child = map { /\A([^=]*)=(.*)\z/s ? ($1 => $2) : () } split /\n/, `/usr/bin/env`;
show('CHILD', \%child);
if (@ARGV && $ARGV[0] eq 'self') {
    my $out = `qevt-self 2>&1`;
    print 'SELF=<', $out =~ s/\n\z//r, '> STATUS=<', $? >> 8, ">\n";
}
MAIN
my $show_archive = make_zip("$t/show.qev", 'script/main.pl' => $SHOW);
make_path("$t/bin", "$t/path");
# The packed program's name is also a command on PATH.
my $self = pack_program($show_archive, "$t/bin/qevt-self");
write_file("$t/path/qevt-self", "#!/bin/sh\necho the command on PATH\n", 0755);
my $usable_path = "$t/path:/usr/bin:/bin";

my @states = (
    { name => 'unset', value => sub { undef } },
    { name => 'empty', value => sub { '' } },
    { name => 'set',   value => sub { $_[0] eq 'PATH' ? $usable_path : "/opt/qevt/$_[0]:/opt/qevt-2" } },
);
for my $kind (sort keys %start) {
    for my $state (@states) {
        subtest "$kind, the variables $state->{name}" => sub {
            my %env = map { ($_ => $state->{value}->($_)) } @VARS;
            my $r = start_run($kind, $self, $show_archive, \%env);
            is $r->{exit}, 0, 'status 0' or diag $r->{err};
            my @want = map { "$_ " . (defined $env{$_} ? "'$env{$_}'" : 'unset') } @VARS;
            is_deeply seen($r->{out}, 'APP'), \@want, 'the program sees them as they were';
            is_deeply seen($r->{out}, 'CHILD'), \@want, 'and so does a command it starts';
        };
    }
}

subtest 'a command of the program\'s own name is the one on PATH' => sub {
    my $r = start_run('packed program', $self, $show_archive, { PATH => $usable_path }, 'self');
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    is_deeply seen($r->{out}, 'SELF'), ["the command on PATH> STATUS=<0"], 'it ran, not the front-end';
};

# --- an XS module that needs a library of the archive -------------------------

SKIP: {
    my $cc = $Config{cc};
    my $core = "$Config{archlibexp}/CORE";
    skip "no C compiler ($cc) to build the XS fixture", 1
        unless run(command => [split(' ', $cc), '--version'])->{exit} == 0 && -r "$core/perl.h";

    my $xs = "$t/xs";
    make_path("$xs/lib");
    my $so = $Config{dlext};
    my $build = sub {
        my (@command) = @_;
        my $r = run(command => [split(' ', join ' ', @command)], dir => $xs);
        $r->{exit} == 0 or BAIL_OUT("building the XS fixture failed: @command\n$r->{err}");
    };
    # The library, known by its soname, and two XS modules linked against
    # it: one loaded by XSLoader, one by DynaLoader with a run path of its
    # own (so that the dynamic loader ignores the program's run path for
    # what it needs).
    write_file("$xs/libqevtw.c", "int qevtw_twice(int n) { return 2 * n; }\n");
    $build->($cc, $Config{cccdlflags}, '-shared -Wl,-soname,libqevtw.so -o libqevtw.so libqevtw.c');
    my %modules = (
        QevtPlain   => { loader => 'require XSLoader; XSLoader::load(__PACKAGE__);', link => '' },
        QevtRunpath => { loader => 'require DynaLoader; our @ISA = ("DynaLoader"); bootstrap QevtRunpath;',
                         link => '-Wl,--enable-new-dtags,-rpath,/nonexistent/qevt' },
    );
    my @members;
    for my $module (sort keys %modules) {
        write_file("$xs/$module.c", <<"C");
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"
extern int qevtw_twice(int);
XS(XS_twice)
{
    dXSARGS;
    if (items != 1)
        croak("usage: twice(n)");
    ST(0) = sv_2mortal(newSViv(qevtw_twice((int)SvIV(ST(0)))));
    XSRETURN(1);
}
XS_EXTERNAL(boot_$module)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    newXS("${module}::twice", XS_twice, __FILE__);
    XSRETURN_YES;
}
C
        $build->($cc, $Config{ccflags}, $Config{cccdlflags}, "-I$core", "-c -o $module.o $module.c");
        $build->($Config{ld}, $Config{lddlflags}, "-o $module.$so $module.o -L. -lqevtw",
                 $modules{$module}{link});
        make_path("$xs/lib/auto/$module");
        rename "$xs/$module.$so", "$xs/lib/auto/$module/$module.$so" or die $!;
        my $pm = "package $module;\n$modules{$module}{loader}\n1;\n";
        write_file("$xs/lib/$module.pm", $pm);
        push @members, "lib/$module.pm" => $pm,
            "lib/auto/$module/$module.$so" => QevlTest::read_file("$xs/lib/auto/$module/$module.$so");
    }

    # Without the library where the dynamic loader looks, they do not load:
    # the fixture needs what the archive brings.
    my $host = run(command => [$^X, "-I$xs/lib", '-e', 'require QevtPlain'], env => { LD_LIBRARY_PATH => undef });
    like $host->{err}, qr/libqevtw\.\Q$so\E: cannot open shared object file/,
        'outside the program the module misses its library';

    # The one with a run path first: the other would bring the library in
    # through the front-end's run path when the front-end lies beside it.
    my $main = <<'MAIN';
for my $module (qw(QevtRunpath QevtPlain)) {
    my $ok = eval "require $module; 1";
    print "$module=<", ($ok ? $module->can('twice')->(21) : 'error: ' . ($@ =~ s/\n.*//sr)), ">\n";
}
print 'LD_LIBRARY_PATH=<', $ENV{LD_LIBRARY_PATH} // 'unset', ">\n";
print 'COLD=<', (defined &__qev_pl::_output_mode ? 'compiled' : 'not compiled'), ">\n";
MAIN
    my $archive = make_zip("$t/xs.qev", 'script/main.pl' => $main, @members,
        "shlib/$Config{archname}/libqevtw.$so" => QevlTest::read_file("$xs/libqevtw.$so"));
    my $program = pack_program($archive, "$t/bin/xsapp");

    my @cases = (
        { name => 'packed program' },
        { name => 'packed program, clean', env => { QEV_GLOBAL_CLEAN => 1 } },
        { name => 'front-end started directly', kind => 'front-end started directly' },
    );
    for my $case (@cases) {
        subtest "XS modules that need a \"shlib/\" library: $case->{name}" => sub {
            my $base = scratch();
            chmod 0700, $base;
            # Twice: the library is placed on the first start, found in
            # place on the second.
            for my $start ('first start', 'second start') {
                my $command = $start{ $case->{kind} // 'packed program' }->($program, $archive);
                my $r = run(command => $command, tmp => $base,
                            env => { LD_LIBRARY_PATH => undef, %{ $case->{env} // {} } });
                is $r->{exit}, 0, "$start: status 0" or diag $r->{err};
                is_deeply [map { @{ seen($r->{out}, $_) } } qw(QevtRunpath QevtPlain LD_LIBRARY_PATH)],
                    [42, 42, 'unset'], "$start: both load and work, LD_LIBRARY_PATH stays unset";
                # Found in place, the libraries need none of the bootstrap's
                # cold half (only its part for them).
                is_deeply seen($r->{out}, 'COLD'), ['not compiled'], "$start: the cold half not compiled"
                    if $start eq 'second start' and !$case->{env} and !$case->{kind};
            }
        };
    }
}

done_testing;
