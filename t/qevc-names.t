#!/usr/bin/perl
# qevc and the names it is given: which output names ask for the archive
# alone, which files loaded by a path it warns about, and programs whose
# names hold a quote or a backslash, packed and run.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use File::Temp qw(tempdir);
use PackedReader qw($TOP $BUILD slurp spew product isolated_work);
use QevRun qw(run_cmd);

my $QEVC = "$TOP/tools/qevc";
my $work = isolated_work();

sub qevc {
    my ($dir, @args) = @_;
    return run_cmd(command => [$^X, $QEVC, @args], dir => $dir);
}

sub members {
    my ($path) = @_;
    my $zip = Archive::Zip->new;
    return undef unless -f $path && $zip->read($path) == AZ_OK;
    return [map { $_->fileName } $zip->members];
}

subtest 'the output name: ".qev" in any letter case asks for the archive alone' => sub {
    my $dir = tempdir(CLEANUP => 1);
    spew("$dir/prog.pl", "print qq{hello\\n};\n");
    # A stand-in for qevl: writes "packed" to its -O file.
    spew("$dir/qevl", "#!/bin/sh\nprintf packed > \"\${3#-O}\"\n");
    chmod 0755, "$dir/qevl";
    my @cases = (
        ['app.qev', 1], ['APP.QEV', 1], ['App.Qev', 1],
        ['app.qevx', 0], ['app.qe', 0], ['app.qev.bin', 0], ['qev', 0],
    );
    for my $case (@cases) {
        my ($out, $archive) = @$case;
        my $r = qevc($dir, '--qevl', "$dir/qevl", '-o', $out, 'prog.pl');
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$out: status 0";
        if ($archive) {
            my $names = members("$dir/$out");
            ok $names && (grep { $_ eq 'script/prog.pl' } @$names), "$out: the archive";
        }
        else {
            is slurp("$dir/$out"), 'packed', "$out: an executable, written by qevl";
        }
    }
};

subtest 'a file loaded by its path is warned about and not packed' => sub {
    my $dir = tempdir(CLEANUP => 1);
    mkdir "$dir/work";
    spew("$dir/$_", "1;\n") for 'setup.pl', 'work/setup.pl';
    my @cases = (
        ['from the current directory', './setup.pl'],
        ['from the one above',         '../setup.pl'],
        ['by an absolute path',        "$dir/setup.pl"],
    );
    for my $case (@cases) {
        my ($name, $path) = @$case;
        spew("$dir/work/prog.pl", "BEGIN { require '$path' }\nprint 1;\n");
        my $r = qevc("$dir/work", '-o', 'prog.qev', 'prog.pl');
        is $r->{exit}, 0, "$name: status 0";
        is $r->{err}, "qevc: $path is loaded by its path, not from the module search path; not packed\n",
            "$name: the warning";
        is_deeply [grep { /setup/ } @{ members("$dir/work/prog.qev") // [] }], [], "$name: not packed";
    }
};

subtest 'programs named with a quote or a backslash run packed' => sub {
    my $qevl = product('qevl');
    plan skip_all => "no qevl in $BUILD" unless $qevl;
    # The program's name, and its member: a zip keeps "/" for a backslash.
    my @cases = (["it's", "script/it's.pl"], ['back\\slash', 'script/back/slash.pl'],
                 [q{say "hi"}, q{script/say "hi".pl}]);
    for my $case (@cases) {
        my ($name, $member) = @$case;
        my $dir = tempdir(CLEANUP => 1);
        spew("$dir/$name.pl", "print qq{running \$0 [\@ARGV]\\n};\nexit 4;\n");
        my $r = qevc($dir, '--qevl', $qevl, '-o', 'prog', "$name.pl");
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$name: packed";
        is_deeply [grep { m{\Ascript/} } @{ members("$dir/prog") // [] }], ['script/', 'script/main.pl', $member],
            "$name: the program's member under its name";
        $r = run_cmd(command => ["$dir/prog", 'a b'], dir => $dir);
        is_deeply [$r->{exit}, $r->{err}], [4, ''], "$name: its status";
        like $r->{out}, qr/\Arunning \S*prog \[a b\]\n\z/, "$name: its output";
    }
};

done_testing;
