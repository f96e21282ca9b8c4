#!/usr/bin/perl
# A warm start compiles only what it needs: the bootstrap's code for the
# packer options, the output mode, making the private directory and
# writing files into it is not compiled, and DynaLoader and the runtime's
# hook of it (QEV::Heavy) are loaded only when a native library is. Once
# one is, the hook is in, however DynaLoader came to be loaded (by XSLoader
# for a module record, by the program itself, after XSLoader alone), and
# the library comes from the program's own record, written into the
# private directory: run by qevl and by a packed program. The cold half
# still does its part when first needed at the very end (the clean-up).
# The runtime's own modules come with their pragmas compiled ahead: a
# start loads neither strict.pm nor warnings.pm for them.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw(product_or_skip isolated_work make_zip spew);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my $PROBE = <<'PROBE';
my %loaded = map { ($_ => 1) } keys %INC;
print 'COLD=<', (defined &__qev_pl::_output_mode ? 'compiled' : 'not compiled'), ">\n";
print 'AT_START=<', join(' ', grep { $loaded{$_} } qw(DynaLoader.pm QEV/Heavy.pm XSLoader.pm)), ">\n";
print 'PRAGMAS=<', join(' ', grep { $loaded{$_} } qw(strict.pm warnings.pm)), ">\n";
eval "$ARGV[0]; 1" or die $@;
print 'HOOKED=<', (\&DynaLoader::bootstrap == \&QEV::Heavy::_bootstrap ? 'yes' : 'no'), ">\n"
    if $INC{'DynaLoader.pm'};
if ($ARGV[1] ne 'x') {
    # The copy written from the library's record, and whether it is loaded.
    my $copy = $QEV::Heavy::FullCache{"auto/$ARGV[1].so"} // 'none';
    my $loaded = grep { $_ eq $copy } @DynaLoader::dl_shared_objects;
    print 'LIBRARY=<', (!$loaded ? "not loaded: $copy"
        : index($copy, "$ENV{QEV_TEMP}/") == 0 ? 'private directory' : $copy), ">\n";
}
PROBE
spew("$work/probe.pl", $PROBE);
my $app = make_zip("$work/app.qev", 'script/main.pl' => $PROBE);
my $prog = "$work/prog";
{
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$prog", $app], dir => $work);
    is $r->{exit}, 0, 'packed with the records of qevl' or BAIL_OUT($r->{err});
}

# hooked: DynaLoader is loaded and hooked ('' when it is not loaded at all:
# XSLoader takes a record's library itself).
my @CASES = (
    { name => 'no native library', code => 'print "hello\n"', hooked => '' },
    { name => 'a module record through XSLoader', code => 'require List::Util', lib => 'List/Util/Util',
      hooked => '' },
    { name => 'DynaLoader loaded by the program first', code => 'require DynaLoader; require Digest::SHA',
      lib => 'Digest/SHA/SHA', hooked => 'yes' },
    { name => 'XSLoader loaded alone first', code => 'require XSLoader; require Fcntl', lib => 'Fcntl/Fcntl',
      hooked => '' },
    { name => 'DynaLoader loaded by the program after XSLoader',
      code => 'require List::Util; require DynaLoader; DynaLoader::bootstrap_inherit("Time::HiRes")',
      lib => 'Time/HiRes/HiRes', hooked => 'yes' },
);

sub seen { my ($out, $tag) = @_; return join ',', $out =~ /^\Q$tag\E=<(.*)>$/mg }

mkdir "$work/tmp", 0700;
my %env = (TMPDIR => "$work/tmp");
for my $how (['qevl', $QEVL, 'probe.pl'], ['a packed program', $prog]) {
    my ($label, @command) = @$how;
    # The first start of each writes the private directory; the cases are warm.
    run_cmd(command => [@command, 'print 1', 'x'], dir => $work, env => \%env);
    for my $case (@CASES) {
        my $r = run_cmd(command => [@command, $case->{code}, $case->{lib} // 'x'], dir => $work, env => \%env);
        my $what = "$label, $case->{name}";
        is $r->{exit}, 0, "$what: runs" or diag $r->{err};
        is seen($r->{out}, 'COLD'), 'not compiled', "$what: the cold half of the start-up is not compiled";
        is seen($r->{out}, 'AT_START'), '', "$what: neither DynaLoader nor its hook loaded at the start";
        is seen($r->{out}, 'PRAGMAS'), '', "$what: the runtime compiled without strict.pm and warnings.pm";
        is_deeply [seen($r->{out}, 'HOOKED'), seen($r->{out}, 'LIBRARY')],
            [$case->{hooked}, $case->{lib} ? 'private directory' : ''],
            $case->{lib} ? "$what: the library from the record, DynaLoader "
                . ($case->{hooked} ? 'hooked' : 'not loaded') : "$what: DynaLoader never loaded";
    }
}

# The runtime without the bootstrap (the host perl with lib/) waits for
# DynaLoader the same way, and hooks one that is loaded already at once;
# its modules are files with their libraries beside them, and XSLoader
# hands them to DynaLoader, hooked.
my $LIB = "$FindBin::Bin/../lib";
for my $case (@CASES, { name => 'DynaLoader loaded before', before => 'require DynaLoader;',
                        code => 'require List::Util', loaded => 1 }) {
    my $code = ($case->{before} // '') . 'require QEV::Heavy; QEV::Heavy::_init_dynaloader();'
        . 'print "WAITS=<", ($INC{"DynaLoader.pm"} ? "no" : "yes"), ">\n";'
        . "$case->{code};"
        . 'print "HOOKED=<", (!$INC{"DynaLoader.pm"} ? "not loaded"'
        . ' : \&DynaLoader::bootstrap == \&QEV::Heavy::_bootstrap ? "yes" : "no"), ">\n";';
    my $r = run_cmd(command => [$^X, "-I$LIB", '-e', $code], dir => $work);
    is_deeply [$r->{exit}, $r->{err}, seen($r->{out}, 'WAITS'), seen($r->{out}, 'HOOKED')],
        [0, '', $case->{before} ? 'no' : 'yes', ($case->{lib} || $case->{loaded}) ? 'yes' : 'not loaded'],
        "the runtime alone, $case->{name}";
}

# A clean run whose start-up needed none of the cold half (the launcher
# gave the program's path and the private directory) compiles it at the
# very end, for the clean-up, after the start-up has returned: the
# directory still goes.
{
    my $dir = "$work/clean-run";
    mkdir $dir, 0700;
    spew("$dir/left.pm", "1;\n");
    my $r = run_cmd(command => [$^X, "-I$LIB", "$FindBin::Bin/../loader/qev.pl", "$work/probe.pl", 'print 1', 'x'],
                    dir => $work, env => { QEV_INITIALIZED => 1, QEV_TEMP => $dir, QEV_CLEAN => 1,
                                           QEV_PROGNAME => "$FindBin::Bin/../loader/qev.pl" });
    is_deeply [$r->{exit}, $r->{err}, seen($r->{out}, 'COLD')], [0, '', 'not compiled'],
        'a clean run that needed no cold half at its start runs';
    ok !-e $dir, 'its private directory is removed at its end';
}

done_testing;
