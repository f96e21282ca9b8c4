#!/usr/bin/perl
# The runtime compiles on a warm start only what such a start runs: the
# unpacking and file writing of QEV, its archive lookup behind the module
# search hooks, the member reading and rarer methods of
# QEV::Archive, the hook of DynaLoader and the choice of QEV_PROGNAME and
# QEV_TEMP (set by the launcher) are compiled when first needed. A program
# still reaches all of them, from the records of the executable (also
# after it emptied @INC or gave up its privileges), and a caller that had
# the runtime's directory in @INC only while it loaded QEV (as qevc does)
# as well.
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
BEGIN { print "LOOKUP=<", (defined &QEV::find_qev ? 'compiled' : exists &QEV::find_qev ? 'declared' : 'none'), ">\n" }
use Greet ();
my $file = QEV::program_file();
print "LOOKUP=<", (defined &QEV::find_qev ? 'compiled' : 'declared'), " $file>\n";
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
        # (qevl opens the archive named on its command line with it.)
        is_deeply seen($r->{out}, 'LOOKUP'), [$name eq 'qevl' ? 'compiled' : 'declared', 'compiled script/main.pl'],
            "$name, $start start: the archive lookup compiled when first needed";
        is_deeply [seen($r->{out}, 'READ'), seen($r->{out}, 'WROTE'), seen($r->{out}, 'FROM')],
            [["package Greet;\n1;\n"], ['yes'], ['record', 'record']],
            "$name, $start start: member data and write_whole reached later, from the records";
        is -s "$work/out.txt", 8, "$name, $start start: the file written";
    }
}

# The hook of DynaLoader (QEV::DynaHook) is compiled only when a module goes
# DynaLoader's way, from the records also when the program has emptied @INC;
# a library that XSLoader takes from a record needs none of it.
{
    my $hooks = make_zip("$work/hooks.qev", 'script/main.pl' => <<'MAIN');
eval "$ARGV[0]; 1" or die $@;
my $from = $INC{'QEV/DynaHook.pm'};
print "HOOK=<", (!$from ? 'not compiled' : $from =~ m{\A/loader/} ? 'compiled from the records' : $from), ' ',
    (defined &DynaLoader::bootstrap && \&DynaLoader::bootstrap == \&QEV::Heavy::_bootstrap ? 'hooked' : 'not hooked'),
    ">\n";
MAIN
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$work/hooks", $hooks], dir => $work);
    is $r->{exit}, 0, 'packed' or BAIL_OUT($r->{err});
    my @cases = (
        { name => 'through XSLoader', code => 'require List::Util; print "SUM=<", List::Util::sum(1, 2), ">\n"',
          want => ['3', 'not compiled not hooked'] },
        { name => "DynaLoader's way", code => 'require DynaLoader; require Digest::SHA;'
              . 'print "SUM=<", Digest::SHA::sha1_hex("a"), ">\n"',
          want => ['86f7e437faa5a7fce15d1ddcb9eaeaea377667b8', 'compiled from the records hooked'] },
        { name => "DynaLoader's way with an empty \@INC", code => 'require List::Util; @INC = ();'
              . 'print "SUM=<", (eval { XSLoader::load("No::Such"); 1 } ? "loaded" : "failed"), ">\n"',
          want => ['failed', 'compiled from the records hooked'] },
    );
    run_cmd(command => ["$work/hooks", '1'], dir => $work, env => \%env);
    for my $case (@cases) {
        my $r = run_cmd(command => ["$work/hooks", $case->{code}], dir => $work, env => \%env);
        is_deeply [$r->{exit}, $r->{err}, map { @{ seen($r->{out}, $_) } } qw(SUM HOOK)], [0, '', @{ $case->{want} }],
            "warm start, $case->{name}: the hook of DynaLoader";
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

# The reader's rarer methods, each asked first in a fresh perl (so before
# the heavy half is compiled): the same answers as once it is.
{
    my $dos = make_zip("$work/dos.zip", 'lib/Greet.pm' => "package Greet;\n1;\n");
    {
        # "made by" MS-DOS, read-only: the mode comes from the attributes.
        open(my $fh, '+<:raw', $dos) or die "$dos: $!";
        local $/;
        my $bytes = <$fh>;
        my $at = index($bytes, "PK\001\002");
        substr($bytes, $at + 5, 1) = "\0";
        substr($bytes, $at + 38, 4) = pack 'V', 1;
        seek($fh, 0, 0);
        print {$fh} $bytes;
        close $fh or die "$dos: $!";
    }
    my @cases = (
        ['$zip->isa("Archive::Zip")', 1],
        ['$zip->isa("QEV::Archive") && !$zip->isa("Archive::Zip::Member")', 1],
        ['$member->isa("Archive::Zip::ZipFileMember")', 1],
        ['ref $member->can("contents")', 'CODE'],
        ['ref($zip->can("members")) . "/" . ($zip->can("noSuchMethod") // "none")', 'CODE/none'],
        ['$zip->fileName', $dos],
        ['$member->compressionMethod . "/" . $member->crc32String', '8/' . sprintf('%08x', Archive::Zip::computeCRC32("package Greet;\n1;\n"))],
        ['sprintf "%o", $member->unixFileAttributes', '444'],
        ['$member->isEncrypted', 0],
    );
    for my $case (@cases) {
        my ($expr, $want) = @$case;
        my $code = 'my ($zip) = QEV::Archive->read_file($ARGV[0]); my $member = ($zip->members)[0];'
            . 'my $before = $INC{"QEV/Archive/Heavy.pm"} ? "compiled" : "not compiled";'
            . "print qq{\$before/}, ($expr), qq{\\n};";
        my $r = run_cmd(command => [$^X, "-I$LIB", '-MQEV::Archive', '-e', $code, $dos]);
        is_deeply [$r->{exit}, $r->{err}, $r->{out}], [0, '', "not compiled/$want\n"], "fresh reader: $expr";
    }
}

# A program that has given up its privileges gets its modules from the
# archives, read into memory; the half that does it is compiled then, not
# by the hook that asks for it.
SKIP: {
    my $uid = getpwnam 'nobody';
    skip 'needs root and the user nobody', 1 unless $> == 0 && defined $uid && $uid != 0;
    my $script = "$work/unprivileged.pl";
    spew($script, <<'SCRIPT');
use strict;
use warnings;
no warnings 'once';
my ($app, $uid) = @ARGV;
require QEV;
QEV->import;
QEV::unqev($app, undef, 0, 1) or die "cannot open $app\n";
push @QEV::QEV_INC, $app;
unshift @INC, \&QEV::find_qev_unprivileged;
my $before = $INC{'QEV/Unpack.pm'} ? 'compiled' : 'not compiled';
$> = $uid;
$> == $uid or die "cannot become $uid: $!\n";
require Greet;
print "SERVED=<$before $INC{'Greet.pm'}>\n";
SCRIPT
    my $r = run_cmd(command => [$^X, "-I$LIB", $script, $app, $uid], dir => $work,
                    env => { %env, QEV_PROGNAME => $script, QEV_TEMP => "$work/tmp" });
    is_deeply [$r->{exit}, $r->{err}, seen($r->{out}, 'SERVED')], [0, '', ["not compiled $app/lib/Greet.pm"]],
        'unprivileged: a module from the archive in memory';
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
