#!/usr/bin/perl
# qevl on a host without Perl: inside the no-Perl sandbox it runs a script
# that uses the zip reader, temporary files, Cwd and Digest::SHA (with a
# cold private directory, then a warm one), runs an application archive,
# and writes a packed program that runs there too.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Cwd qw(realpath);
use Digest::SHA qw(sha1_hex);
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $BUILD take_apart slurp spew make_app product user_dir listing
);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;

my $work = isolated_work(open => 1);

sub inside { my ($command) = @_; return run_cmd(command => [$SANDBOX, @$command], dir => $work) }

spew("$work/script.pl", <<'SCRIPT');
use strict;
use warnings;
use Archive::Zip qw(:ERROR_CODES);
use File::Temp qw(tempfile);
use Cwd qw(getcwd);
use Digest::SHA qw(sha1_hex);

my $text = "payload line\n" x 200;
my $zip = Archive::Zip->new;
$zip->addString($text, 'a.txt')->desiredCompressionMethod(8);
my ($fh, $name) = tempfile(UNLINK => 1);
close $fh;
$zip->writeToFileNamed($name) == AZ_OK or die "cannot write $name\n";
my $back = Archive::Zip->new($name) or die "cannot read $name\n";
print 'member: ', ($back->contents('a.txt') eq $text ? 'same' : 'differs'), "\n";
print 'deflated: ', ($back->memberNamed('a.txt')->compressedSize < length $text ? 'yes' : 'no'), "\n";
print 'sha1: ', sha1_hex('abc'), "\n";
print 'cwd: ', getcwd(), "\n";
print "args: @ARGV\n";
SCRIPT
my $expected = "member: same\ndeflated: yes\nsha1: " . sha1_hex('abc') . "\ncwd: $work\nargs: x y\n";

subtest 'a script using the zip reader, File::Temp, Cwd and Digest::SHA' => sub {
    my $cache = user_dir("$work/base") . '/cache-' . take_apart(slurp($QEVL))->{cache_name};
    ok !-e $cache, 'no private directory before';
    my $r = inside([$QEVL, 'script.pl', 'x', 'y']);
    is_deeply [@$r{qw(exit out err)}], [0, $expected, ''], 'cold: runs, right results';
    ok -d $cache, 'its private directory made';
    my $files = listing($cache);
    $r = inside([$QEVL, 'script.pl', 'x', 'y']);
    is_deeply [@$r{qw(exit out err)}], [0, $expected, ''], 'warm: the same';
    is listing($cache), $files, 'warm: nothing added';
};

my $app = make_app("$work/app.qev");

subtest 'an application archive' => sub {
    my $r = inside([$QEVL, 'app.qev', 'a', 'b']);
    is $r->{exit}, 3, 'the application\'s status';
    like $r->{out}, qr/\Ahello from the archive \[a b\]\n/, 'its module from the archive\'s lib/';
    is $r->{err}, '', 'no message';
};

subtest 'a packed program written and run there' => sub {
    my $r = inside([$QEVL, '-q', '-B', '-Opacked', 'app.qev']);
    is_deeply [@$r{qw(exit out err)}], [0, '', ''], 'qevl -B -Opacked app.qev: status 0';
    ok -x "$work/packed", 'an executable';
    my $bytes = slurp("$work/packed") // '';
    my $p = eval { take_apart($bytes) };
    ok $p && @{ $p->{records} } && defined $p->{zip_start}, 'with module records and the archive';
    is $p && $p->{cache_name}, sha1_hex(substr $bytes, 0, length($bytes) - 58),
        'its cache name: the SHA-1 of what comes before the trailer';
    $r = inside(["$work/packed", 'c']);
    is $r->{exit}, 3, 'it runs: the application\'s status';
    like $r->{out}, qr/\Ahello from the archive \[c\]\n/, 'its output';
};

done_testing;
