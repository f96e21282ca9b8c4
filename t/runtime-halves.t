#!/usr/bin/perl
# The runtime compiles on a warm start only what such a start runs: the
# unpacking and file writing of QEV, the member reading of QEV::Archive and
# the choice of QEV_PROGNAME and QEV_TEMP (set by the launcher) are compiled
# when first needed. A program still reaches all of them, from the records
# of the executable, and a caller that had the runtime's directory in @INC
# only while it loaded QEV (as qevc does) as well.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Cwd qw(abs_path);
use PackedReader qw(product_or_skip isolated_work make_zip spew);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $LIB = abs_path("$FindBin::Bin/../lib");
my $work = isolated_work();
mkdir "$work/tmp", 0700;
my %env = (TMPDIR => "$work/tmp");

my @LATER = qw(QEV/Unpack.pm QEV/Archive/Heavy.pm QEV/SetupTemp.pm QEV/SetupProgname.pm Compress/Raw/Zlib.pm);

my $app = make_zip("$work/app.qev",
    'lib/Greet.pm'   => "package Greet;\n1;\n",
    'script/main.pl' => <<'MAIN');
use Greet ();
print "START=<", join(' ', grep { $INC{$_} } qw(QEV/Unpack.pm QEV/Archive/Heavy.pm QEV/SetupTemp.pm
                                                 QEV/SetupProgname.pm Compress/Raw/Zlib.pm)), ">\n";
my $zip = $QEV::LibCache{$ENV{QEV_PROGNAME}};
print "READ=<", scalar $zip->memberNamed('lib/Greet.pm')->contents, ">\n";
print "WROTE=<", (QEV::write_whole("$ARGV[0]/out.txt", "written\n") ? 'yes' : "no: $!"), ">\n";
print "FROM=<", ($INC{$_} =~ m{\A/loader/} ? 'record' : $INC{$_}), ">\n" for qw(QEV/Unpack.pm QEV/Archive/Heavy.pm);
MAIN
{
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$work/prog", $app], dir => $work);
    is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});
}

sub seen { my ($out, $tag) = @_; return [ $out =~ /^\Q$tag\E=<(.*?)>$/msg ] }

for my $case ([qevl => [$QEVL, $app, $work]], [packed => ["$work/prog", $work]]) {
    my ($name, $command) = @$case;
    for my $start (qw(cold warm)) {
        unlink "$work/out.txt";
        my $r = run_cmd(command => $command, dir => $work, env => \%env);
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$name, $start start: runs" or diag $r->{err};
        is_deeply seen($r->{out}, 'START'), [$start eq 'warm' ? '' : 'QEV/Unpack.pm QEV/Archive/Heavy.pm Compress/Raw/Zlib.pm'],
            "$name, $start start: what the start compiled of @LATER";
        is_deeply [seen($r->{out}, 'READ'), seen($r->{out}, 'WROTE'), seen($r->{out}, 'FROM')],
            [["package Greet;\n1;\n"], ['yes'], ['record', 'record']],
            "$name, $start start: member data and write_whole reached later, from the records";
        is -s "$work/out.txt", 8, "$name, $start start: the file written";
    }
}

# Under a plain perl, with the runtime's directory in @INC only while QEV and
# QEV::Archive were loaded.
{
    my $script = "$work/later.pl";
    spew($script, <<'SCRIPT');
use strict;
use warnings;
my ($lib, $dir, $archive) = @ARGV;
{
    local @INC = ($lib, @INC);
    require QEV;
    require QEV::Archive;
}
print "WROTE=<", (QEV::write_whole("$dir/a/b.txt", 'x') ? 'yes' : 'no'), ">\n" if mkdir "$dir/a";
QEV::_remove_tree("$dir/a");
print "REMOVED=<", (-e "$dir/a" ? 'no' : 'yes'), ">\n";
my ($zip) = QEV::Archive->read_file($archive);
print "READ=<", scalar $zip->memberNamed('lib/Greet.pm')->contents, ">\n";
print "UNKNOWN=<", (eval { QEV::no_such_sub(); 1 } ? 'ran' : $@), ">\n";
print "METHOD=<", (eval { QEV->no_such_method; 1 } ? 'ran' : $@), ">\n";
SCRIPT
    my $r = run_cmd(command => [$^X, $script, $LIB, $work, $app]);
    is $r->{exit}, 0, 'plain perl, QEV loaded from a directory no longer in @INC' or diag $r->{err};
    is_deeply [map { @{ seen($r->{out}, $_) } } qw(WROTE REMOVED READ UNKNOWN METHOD)],
        ['yes', 'yes', "package Greet;\n1;\n", "Undefined subroutine &QEV::no_such_sub called at $script line 14.\n",
         qq{Can't locate object method "no_such_method" via package "QEV" at $script line 15.\n}],
        'write_whole, _remove_tree and member data reached; an unknown sub or method of QEV fails as perl says';
}

# QEV::SetupProgname and QEV::SetupTemp are compiled only when QEV_PROGNAME
# or QEV_TEMP is left to them; when both are set their results are the same.
{
    my $script = "$work/setup.pl";
    spew($script, <<'SCRIPT');
use strict;
use warnings;
no warnings 'once';
require QEV;
QEV->import;
print "LOADED=<", join(' ', grep { $INC{$_} } qw(QEV/SetupProgname.pm QEV/SetupTemp.pm)), ">\n";
printf "%s=<%s>\n", $_, $ENV{$_} // 'unset' for qw(QEV_PROGNAME QEV_TEMP);
print "QEVTEMP=<", $QEV::SetupTemp::QEVTemp // 'unset', ">\n";
SCRIPT
    spew("$work/empty", '');
    my $user = (getpwuid $>)[0] =~ s/[^A-Za-z0-9_]/_/gr;
    my @cases = (
        { name => 'both set', progname => $script, temp => '/some/dir',
          want => ['', $script, '/some/dir', '/some/dir'] },
        { name => 'both with a second line', progname => "$script\nmore", temp => "/some/dir\nmore",
          want => ['', "$script\nmore", "/some/dir\nmore", '/some/dir'] },
        { name => 'no program name', progname => undef, temp => '/some/dir',
          want => ['QEV/SetupProgname.pm QEV/SetupTemp.pm', $script, '/some/dir', '/some/dir'] },
        { name => 'an empty program file', progname => "$work/empty", temp => '/some/dir',
          want => ['QEV/SetupProgname.pm QEV/SetupTemp.pm', $script, '/some/dir', '/some/dir'] },
        { name => 'no private directory', progname => $script, temp => undef,
          want => ['QEV/SetupProgname.pm QEV/SetupTemp.pm', $script, qr{\A\Q$work/tmp/qev-$user/cache-\E[0-9a-f]{40}\z}] },
    );
    for my $case (@cases) {
        my %case_env = (%env, QEV_PROGNAME => $case->{progname}, QEV_TEMP => $case->{temp});
        my $r = run_cmd(command => [$^X, "-I$LIB", $script], dir => $work, env => \%case_env);
        is $r->{exit}, 0, "$case->{name}: runs" or diag $r->{err};
        my @got = map { @{ seen($r->{out}, $_) } } qw(LOADED QEV_PROGNAME QEV_TEMP QEVTEMP);
        my @want = @{ $case->{want} };
        if (ref $want[2]) {
            like $got[2], $want[2], "$case->{name}: QEV_TEMP chosen";
            is $got[3], $got[2], "$case->{name}: QEVTemp as QEV_TEMP";
            splice @got, 2;
            splice @want, 2;
        }
        is_deeply \@got, \@want, "$case->{name}: modules compiled, QEV_PROGNAME, QEV_TEMP, \$QEV::SetupTemp::QEVTemp";
    }
}

done_testing;
