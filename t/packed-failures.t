#!/usr/bin/perl
# Failures of the output mode: each ends with a message and a status other
# than 0, and leaves the output directory as it was: no partial output, no
# temporary file, an existing output file unchanged. A run that succeeds
# replaces an existing output file only with the complete new one.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $TOP $BUILD take_apart slurp spew make_app make_zip product listing
);
use QevRun qw(run_cmd);

my $RAW = product_or_skip('qevl-raw');

my $work = isolated_work();

my $OLD = "old output\n";
my $app = make_app("$work/app.qev");
spew("$work/notzip", "hello, not a zip\n");
spew("$work/prefixed.qev", "junk" . slurp($app));
mkdir "$work/mods";

# The first run writes the loader's runtime files into its private
# directory; the runs below find them there (one of them may not write).
my $warm = run_cmd(command => [$RAW, '-q', "-O$work/warm"], dir => $work);
is $warm->{exit}, 0, 'a first run packs' or BAIL_OUT($warm->{err});
my $raw_size = -s $RAW;

# Why a mount namespace cannot be made here, or undef.
my $no_namespace = do {
    my $r = $> == 0 ? run_cmd(command => ['unshare', '-m', '--propagation', 'private', 'true'])
                    : { exit => 1, err => 'not root' };
    $r->{exit} == 0 ? undef : "no mount namespace here: " . ($r->{err} =~ s/\s+\z//r);
};

# Runs the command inside a new mount namespace: first $prepare (shell
# text, the output directory in "$D"), then the command; the directory's
# names and the output file's content are reported from inside, since a
# mount made there is gone afterwards.
sub in_namespace {
    my ($prepare, $command, $dir) = @_;
    my $report = tempdir(CLEANUP => 1);
    my $script = <<"SH";
$prepare || exit 125
"\$@"; st=\$?
ls -A "\$D" | tr '\\n' ' ' > "\$R/listing"; cat "\$D/out" > "\$R/content" 2>/dev/null
exit \$st
SH
    my $r = run_cmd(command => ['unshare', '-m', '--propagation', 'private', 'sh', '-c', $script, 'sh', @$command],
                               dir => $work, env => { D => $dir, R => $report });
    $r->{listing} = slurp("$report/listing") // '';
    $r->{listing} =~ s/ \z//;
    $r->{content} = slurp("$report/content");
    return $r;
}

# Each case: name, packer arguments ("%d" stands for the output directory,
# which holds an output file "out" from before), message, and how to run
# (setup before, a namespace, a shell prefix).
my @cases = (
    ['an input archive that does not exist', ['-O%d/out', 'missing.qev'], qr/\ACannot find 'missing\.qev': No such file/],
    ['an input that is not a zip',  ['-O%d/out', 'notzip'],       qr/\ARead 'notzip' error/],
    ['an input that does not start with a local header', ['-O%d/out', 'prefixed.qev'],
        qr/\Aprefixed\.qev is not a QEV file/],
    ['a -T name with a path separator', ['-O%d/out', '-Ta/b', $app], qr/-T cache name/],
    ['a log that cannot be opened', ["-L$work/no/such/dir/log", '-O%d/out', $app], qr/\AXXX: Cannot open log: /],
    ['a module that cannot be read',
        ["-I$TOP/lib", "-Mlib q{$work/mods}; use Vanishing; unlink q{$work/mods/Vanishing.pm}", '-B', '-O%d/out', $app],
        qr/\ACan't open \Q$work\E\/mods\/Vanishing\.pm: No such file/,
        { setup => sub { spew("$work/mods/Vanishing.pm", "package Vanishing;\n1;\n") } }],
    ['an output directory that cannot be made', ['-O%d/out/sub/file', $app], qr/\bout\b.*File exists/],
    ['an output name that is a directory', ['-O%d/sub', $app], qr/\ACannot create .*sub: Is a directory/,
        { setup => sub { mkdir "$_[0]/sub" or die $! } }],
    ['a file size limit', ['-O%d/out', $app], qr/File too large/,
        { shell => "trap '' XFSZ; ulimit -f 1024" }],
    ['an output directory that cannot be written', ['-O%d/out', $app], qr/Read-only file system/,
        { namespace => 'mount --bind "$D" "$D" && mount -o remount,bind,ro "$D"' }],
    ['a full disk', ['-O%d/out', $app], qr/No space left on device/,
        { namespace => 'mount -t tmpfs -o size=1m qevtest "$D" && printf "old output\n" > "$D/out"' }],
);

my $serial = 0;
for my $case (@cases) {
    my ($name, $args, $message, $how) = @$case;
    $how //= {};
    subtest $name => sub {
        plan skip_all => $no_namespace if $how->{namespace} and $no_namespace;
        my $dir = "$work/out-" . ++$serial;
        mkdir $dir or die $!;
        spew("$dir/out", $OLD);
        $how->{setup}->($dir) if $how->{setup};
        my $before = listing($dir);
        my @command = ($RAW, '-q', map { s/%d/$dir/gr } @$args);
        my $r = $how->{namespace} ? in_namespace($how->{namespace}, \@command, $dir)
              :                     run_cmd(command => \@command, dir => $work, shell => $how->{shell});
        isnt $r->{exit}, 0, 'status not 0';
        is $r->{signal}, 0, 'no signal';
        like $r->{err}, $message, 'the message';
        is $r->{err} =~ tr/\n//, 1, 'on a line of its own' or diag $r->{err};
        is $r->{listing} // listing($dir), $before, 'no partial output, no temporary file';
        is $r->{content} // slurp("$dir/out"), $OLD, 'the existing output unchanged';
    };
}

subtest 'an existing output is replaced by the complete new one' => sub {
    my $dir = "$work/replace";
    mkdir $dir or die $!;
    spew("$dir/out", $OLD);
    open(my $before, '<', "$dir/out") or die $!;
    my $r = run_cmd(command => [$RAW, '-q', "-O$dir/out", $app], dir => $work);
    is $r->{exit}, 0, 'packed';
    my $p = eval { take_apart(slurp("$dir/out")) };
    ok $p && $p->{data_pos} == $raw_size && $p->{zip_start} == $raw_size, 'the output is the new program';
    is listing($dir), 'out', 'no temporary file left';
    is do { local $/; scalar <$before> }, $OLD, 'a reader of the old file still has it whole';
};

subtest 'the input archive as its own output' => sub {
    my $self = make_app("$work/self.qev");
    my $r = run_cmd(command => [$RAW, '-q', "-I$TOP/lib", '-B', "-O$self", $self], dir => $work);
    is $r->{exit}, 0, 'packed';
    my $p = eval { take_apart(slurp($self)) };
    ok $p && $p->{data_pos} == $raw_size, 'it is now the packed program';
    $r = run_cmd(command => [$self, 'again'], dir => $work);
    is $r->{exit}, 3, 'which runs the archive it was made from';
    like $r->{out}, qr/\Ahello from the archive \[again\]\n/, 'whole';
};

done_testing;
