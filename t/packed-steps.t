#!/usr/bin/perl
# Steps of a packed program's start and end, and of the output mode, that
# show only in their messages or in the files they leave: the "shlib/"
# members of the program's own zip, the progress messages with QEV_DEBUG
# (given as QEV_GLOBAL_DEBUG, which the launcher hands on), the archive
# names the output mode gives the files it packs, and the background
# clean-up of a private directory that resisted removal.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip ();
use Config;
use File::Copy qw(copy);
use File::Path qw(make_path);
use Time::HiRes qw(sleep);
use QevlTest qw($LIB product scratch run start finish write_file read_file entries);
use PackedReader qw(take_apart make_zip);

my $RAW  = product('qevl-raw');
my $QEVL = product('qevl');
my ($V, $A) = @Config{qw(version archname)};

# An application whose entry script prints its private directory and the
# libraries placed there.
my $MAIN = <<'END';
print "temp=$ENV{QEV_TEMP}\n";
opendir(my $dh, $ENV{QEV_TEMP}) or die "$ENV{QEV_TEMP}: $!";
print "placed=<$_>\n" for sort grep { /\Alib.*\.so\z/ } readdir $dh;
END

# Zip members under "shlib/": name => whether it is placed.
my @SHLIB = (
    ['shlib/libplain.so'                       => 1],
    ["shlib/$V/libver.so"                      => 1],
    ["shlib/$V/$A/libboth.so"                  => 1],
    ["shlib/$A/libarch.so"                     => 1],
    ['/shlib/libslash.so'                      => 1],
    ['shlib/' . ($V =~ tr/./x/r) . '/libdots.so' => 1],    # the version is a pattern
    ['shlib/nested/dir/libnested.so'           => 0],
    ["shlib/$A/$V/libswapped.so"               => 0],
    ['shlib/9.99.9/libother.so'                => 0],
    ['lib/shlib/libnot.so'                     => 0],
    ['xshlib/libx.so'                          => 0],
);
my %CONTENT = map { ($SHLIB[$_][0] => "library $_\n" x ($_ + 1)) } 0 .. $#SHLIB;
sub leaf { return ($_[0] =~ m{([^/]+)\z})[0] }

# One packed program for the placing and the messages: its zip has the
# members above, its records a "shlib/" record besides the runtime modules.
my $work = scratch();
my $app = make_zip("$work/app.qev", 'script/main.pl' => $MAIN, map { ($_->[0] => $CONTENT{ $_->[0] }) } @SHLIB);
mkdir "$work/mods";
mkdir "$work/mods/shlib";
# Printing when compiled: a packed start must not (the program's output is checked whole).
write_file("$work/mods/shlib/Thing.pm", "print qq{THING LOADED\\n};\n1;\n");
my $PROGRAM = "$work/program";
{
    my $r = run(command => [$RAW, '-q', "-I$LIB", "-Mlib q{$work/mods}; require q{shlib/Thing.pm}",
                            '-B', "-O$PROGRAM", $app], tmp => $work);
    is $r->{exit}, 0, 'the program is packed' or diag $r->{err};
}
my %members;
{
    my $zip = Archive::Zip->new($app);
    %members = map { ($_->fileName => 1) } $zip->members;
}
ok $members{'/shlib/libslash.so'}, 'the zip keeps a member name that begins with "/"';

subtest '"shlib/" members: which are placed, and the size check of a later start' => sub {
    my $t = scratch();
    my @placed = map { $_->[0] } grep { $_->[1] } @SHLIB;
    my $r = run(command => [$PROGRAM], tmp => $t, env => { QEV_GLOBAL_DEBUG => '1' });
    is $r->{exit}, 0, 'first start: status 0' or diag $r->{err};
    my ($temp) = $r->{out} =~ /^temp=(.*)$/m;
    is_deeply seen_placed($r->{out}), [sort map { leaf($_) } @placed],
        'first start: the members of shlib/[version/][architecture/]NAME, placed under NAME';
    is_deeply [grep { read_file("$temp/" . leaf($_)) ne $CONTENT{$_} } @placed], [], '... with their content';
    is_deeply [$r->{out} =~ /^Extracting "([^"]*)" to "\Q$temp\E\/([^"]*)"$/mg],
        [map { ($_ => leaf($_)) } @placed], '... each one announced, and no other';

    # Same size: taken as placed. Another size: placed again.
    my ($same, $other) = map { "$temp/" . leaf($_) } @placed[0, 1];
    write_file($same, 'X' x length read_file($same));
    write_file($other, read_file($other) . 'longer');
    $r = run(command => [$PROGRAM], tmp => $t, env => { QEV_GLOBAL_DEBUG => '1' });
    is $r->{exit}, 0, 'second start: status 0' or diag $r->{err};
    is_deeply [$r->{out} =~ /^Skipping "([^"]*)" since it already exists at "\Q$temp\E\/([^"]*)"$/mg],
        [map { ($_ => leaf($_)) } grep { $_ ne $placed[1] } @placed], 'second start: those of the same size are skipped';
    is_deeply [$r->{out} =~ /^Extracting "([^"]*)"/mg], [$placed[1]], '... one of another size is placed again';
    is read_file($same), 'X' x length $CONTENT{ $placed[0] }, '... the size is all that is compared';
    is read_file($other), $CONTENT{ $placed[1] }, '... the other has its content again';
};

sub seen_placed { return [ $_[0] =~ /^placed=<(.*)>$/mg ] }

subtest 'progress messages with QEV_DEBUG, and none without' => sub {
    my $records = take_apart(read_file($PROGRAM))->{records};
    for my $case (['default mode', {}], ['clean mode', { QEV_GLOBAL_CLEAN => '1' }]) {
        my ($mode, $env) = @$case;
        my $t = scratch();
        my $quiet = run(command => [$PROGRAM], tmp => $t, env => $env);
        is $quiet->{exit}, 0, "$mode without QEV_DEBUG: status 0" or diag $quiet->{err};
        like $quiet->{out}, qr/\Atemp=[^\n]*\n(?:placed=<[^\n]*>\n)*\z/, "$mode without QEV_DEBUG: the program's output alone";

        my $r = run(command => [$PROGRAM], tmp => $t, env => { %$env, QEV_GLOBAL_DEBUG => '1' });
        is $r->{exit}, 0, "$mode with QEV_DEBUG: status 0" or diag $r->{err};
        my ($temp) = $r->{out} =~ /^temp=(.*)$/m;
        my @lines = split /\n/, $r->{out}, -1;
        my @unpacking = map { /\AUnpacking file "(.*)"\.\.\.\z/ ? $1 : () } @lines;
        # Libraries and "shlib/" records are placed at the start, in record
        # order; a Perl-source record is named when it is first required.
        my %source = map { ($_->{name} => 1) } grep { $_->{path} =~ /\.(?:pm|pl|ix|al)\z/i
                                                      and $_->{path} !~ m{\A/?shlib/} } @$records;
        is_deeply [grep { !$source{$_} } @unpacking], [grep { !$source{$_} } map { $_->{name} } @$records],
            "$mode: \"Unpacking file\" for every library record at the start, in order, with its checksum";
        my %seen;
        is_deeply [grep { !$source{$_} and $seen{$_}++ } @unpacking], [], "$mode: each record named once";
        ok scalar(grep { /\A[0-9a-f]{8}\/QEV\.pm\z/ } @unpacking), "$mode: the runtime's records named as they are loaded";
        like $r->{out}, qr/^SHLIB: \Q$temp\E\/Thing\.pm\n\n/m, "$mode: \"SHLIB:\" with the file, then an empty line";
        like $r->{out}, qr/\AUnpacking file .*^\$ENV\{QEV_TEMP\} = "\Q$temp\E"\n(?:(?:Extracting|Skipping|Unpacking file) [^\n]*\n)+temp=/ms,
            "$mode: the records, then \$ENV{QEV_TEMP} = \"...\", the libraries, the program";
        if (%$env) {
            like $r->{out}, qr/\nRemoving files in "\Q$temp\E"\n\z/, "$mode: \"Removing files in\" last";
        }
        else {
            unlike $r->{out}, qr/Removing files in/, "$mode: nothing is removed";
        }
    }
};

subtest 'the output mode: archive names from the longest directory first, and what it skips' => sub {
    my $w = scratch();
    my %file = (
        'outer/inner/Nest/Deep.pm' => "package Nest::Deep;\n1;\n",
        'outer/Keep.pl'            => "1;\n",
        'outer/Skip.plc'           => "1;\n",
        'outer/Stat.a'             => "static\n",
        'outer/Stat.txt'           => "text\n",
        'outer/inner/Same.pm'      => "package Same; our \$from = 'inner';\n1;\n",
        'outer2/Same.pm'           => "package Same; our \$from = 'outer2';\n1;\n",
        'BSDPAN/Bsd/Mod.pm'        => "package Bsd::Mod;\n1;\n",
    );
    for my $name (keys %file) {
        make_path($1) if "$w/$name" =~ m{\A(.*)/};
        write_file("$w/$name", $file{$name});
    }
    my $load = join '; ',
        "lib q{$w/outer}, q{$w/outer/inner}, q{$w/BSDPAN}",
        'require Nest::Deep', 'require Bsd::Mod', 'require Same',
        "require q{$w/outer2/Same.pm}", "do q{$w/outer/Keep.pl}", "do q{$w/outer/Skip.plc}",
        "\$INC{q{Stat.a}} = q{$w/outer/Stat.a}", "\$INC{q{Stat.txt}} = q{$w/outer/Stat.txt}";
    my $out = "$w/out";
    my $r = run(command => [$RAW, '-q', "-I$LIB", "-I$w/outer", "-I$w/outer/inner", "-I$w/BSDPAN", "-I$w/outer2",
                            "-M$load", '-B', "-O$out"], tmp => $w);
    is $r->{exit}, 0, 'packed' or diag $r->{err};
    my %record = map { ($_->{path} => $_->{content}) } @{ take_apart(read_file($out))->{records} };
    my @cases = (
        ['Nest/Deep.pm',       1, 'a file below nested directories: named from the longer one'],
        ['inner/Nest/Deep.pm', 0, '... not from the shorter one, which comes first in @INC'],
        ['Keep.pl',            1, 'a file loaded by its path inside a search directory'],
        ['Skip.plc',           0, 'a name that ends in "c" is skipped'],
        ['Stat.txt',           1, 'a data file'],
        ['Stat.a',             0, 'a static library is skipped'],
        ['Bsd/Mod.pm',         0, 'a directory holding "BSDPAN" is no search directory'],
        ['Same.pm',            1, 'a name is written once'],
    );
    for my $case (@cases) {
        my ($name, $want, $what) = @$case;
        is exists $record{$name} ? 1 : 0, $want, "$what ($name)";
    }
    like $record{'Same.pm'} // '', qr/'inner'/, '... from the file that sorts first';
};

subtest 'the background clean-up of a private directory that resisted removal' => sub {
    plan skip_all => 'needs root, setpriv and the user nobody'
        unless $> == 0 && -x '/usr/bin/setpriv' && defined getpwnam('nobody');
    my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
    my $t = scratch();
    chmod 0755, $t;
    # A base directory whose path holds a blank and a quote.
    my $base = "$t/it's a dir";
    mkdir $base or die $!;
    chmod 01777, $base;
    my $qevl = "$t/qevl";
    copy($QEVL, $qevl) or die "copy: $!";
    chmod 0755, $qevl;
    write_file("$t/wait.pl", <<'END');
$| = 1;
print "temp=$ENV{QEV_TEMP}\n";
for (1 .. 200) { last if -e $ARGV[0]; select undef, undef, undef, 0.1 }
END
    write_file("$base/keep", "keep\n");
    my $h = start(command => ['/usr/bin/setpriv', "--reuid=$uid", "--regid=$gid", '--clear-groups',
                              $qevl, "$t/wait.pl", "$t/go"],
                  tmp => $base, dir => $t, env => { QEV_GLOBAL_CLEAN => '1', USER => 'nobody' });
    my $temp;
    for (1 .. 200) {
        ($temp) = read_file("$h->{capture}/out") =~ /^temp=(.*)$/m;
        last if defined $temp;
        sleep 0.1;
    }
    ok defined $temp, 'the program runs in its private directory' or return finish($h);
    (my $user_dir = $temp) =~ s{/[^/]*\z}{};
    mkdir "$user_dir/temp-keep" or die $!;
    # A directory of root's inside it: the program cannot empty it.
    mkdir "$temp/stuck" or die $!;
    write_file("$temp/stuck/file", "stuck\n");
    write_file("$t/go", '');
    my $r = finish($h);
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    ok -d $temp, 'the private directory is still there';
    my @scripts = grep { /\Atmp\w{5}\.cmd\z/ } split / /, entries($base);
    is scalar(@scripts), 1, 'a clean-up script beside the user directory' or return;
    my $script = "$base/$scripts[0]";
    like read_file($script), qr/\A#!\/bin\/sh\n/, '... for /bin/sh';
    like $r->{out}, qr/^Spawned background process to perform cleanup: \Q$script\E\n\z/m, '... announced';

    chmod 0777, "$temp/stuck";    # now it can go
    for (1 .. 150) {
        last unless -e $temp or -e $script;
        sleep 0.1;
    }
    ok !-e $temp, 'the script removes the private directory';
    ok !-e $script, '... and itself';
    is entries($user_dir), 'temp-keep', 'another directory beside it stays';
    is entries($base), "keep qev-nobody", 'the base directory keeps its other contents';
};

done_testing;
