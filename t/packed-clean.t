#!/usr/bin/perl
# The "clean" setting of an archive's META.yml: written into the three clean
# slots of the loader part (the launcher's, the front-end's and the
# bootstrap text's), after which the packed program always works in a
# directory of its own process and removes it. A setting that the slots
# cannot hold is refused before anything is written.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $BUILD $CLEAN_SLOT take_apart blank_slots slurp spew make_app product user_dir listing
);
use QevRun qw(run_cmd);

my $RAW = product_or_skip('qevl-raw');
my $QEVL = product_or_skip('qevl');

my $work = isolated_work();
my $raw_bytes = slurp($RAW);

sub count { my ($bytes, $text) = @_; my $n = () = $bytes =~ /\Q$text\E/g; return $n }

is count($raw_bytes, $CLEAN_SLOT), 3, 'the plain loader has three clean slots';

my $serial = 0;
sub app_with { return make_app("$work/app" . ++$serial . '.qev', @_) }

subtest 'settings written into the slots' => sub {
    my @cases = (
        ['clean: 1',          ['clean: 1', 'signature: \'\'', 'verbatim: 0', 'version: 1.005'], 'QEV_CLEAN=1    '],
        ['a quoted value',    ["clean: '1'"],    'QEV_CLEAN=1    '],
        ['a quoted 0',        ["clean: '0'"],    undef],
        ['clean: 0',          ['clean: 0'],      undef],
        ['no "qev:" section', [],                undef],
    );
    for my $case (@cases) {
        my ($name, $lines, $filled) = @$case;
        my $out = "$work/slots-$serial";
        my $r = run_cmd(command => [$RAW, '-q', "-O$out", app_with(@$lines)], dir => $work);
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$name: packed";
        my $loader = take_apart(slurp($out) // '')->{loader};
        is length $loader, length $raw_bytes, "$name: the loader part keeps its length";
        if (defined $filled) {
            is count($loader, "__ENV_QEV_CLEAN__$filled"), 3, "$name: all three slots hold \"$filled\"";
            is count($loader, $CLEAN_SLOT), 0, "$name: no blank slot left";
            ok blank_slots($loader) eq $raw_bytes, "$name: nothing else changed";
        }
        else {
            ok $loader eq $raw_bytes, "$name: the slots stay blank, the loader part unchanged";
        }
    }
};

subtest 'clean settings other than 0 and 1' => sub {
    # "00" or "01" would be no request to the launcher and one to Perl.
    my $not_0_or_1 = sub { qr/\Aqev\.pl: setting 'clean' in META\.yml must be 0 or 1, not '\Q$_[0]\E'\n\z/ };
    my @cases = (
        ['00',             'clean: 00',     $not_0_or_1->('00')],
        ['01',             'clean: 01',     $not_0_or_1->('01')],
        ['a quoted 00',    "clean: '00'",   $not_0_or_1->("'00'")],
        ['a word',         'clean: yes',    $not_0_or_1->('yes')],
        ['empty',          'clean: ',       $not_0_or_1->('')],
        ['a longer value', 'clean: 12345',  $not_0_or_1->('12345')],
        ['too long',       'clean: 123456', qr/'clean'/],
        ['a blank',        "clean: 'a b'",  qr/'clean'/],
        ['a quote',        'clean: a"b',    qr/'clean'/],
        ['a lone quote',   "clean: it's",   qr/'clean'/],
    );
    for my $case (@cases) {
        my ($name, $line, $message) = @$case;
        my $dir = "$work/refused-" . ++$serial;
        mkdir $dir;
        spew("$dir/out", "old output\n");
        my $r = run_cmd(command => [$RAW, '-q', "-O$dir/out", app_with($line)], dir => $work);
        isnt $r->{exit}, 0, "$name: refused";
        like $r->{err}, $message, "$name: the message names the key";
        is_deeply [listing($dir), slurp("$dir/out")], ['out', "old output\n"],
            "$name: nothing written, the existing output unchanged";
    }
};

subtest 'a program packed with clean: 1' => sub {
    my $out = "$work/clean-program";
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$out", app_with('clean: 1')], dir => $work);
    is $r->{exit}, 0, 'packed by qevl';
    my $p = take_apart(slurp($out) // '');
    is count($p->{loader}, '__ENV_QEV_CLEAN__QEV_CLEAN=1    '), 3, 'three slots filled';
    # Runs with a base directory of their own: what is left there is theirs.
    my $base = "$work/run-base";
    mkdir $base, 0700 or die $!;
    my $user_dir = user_dir($base);
    my %seen;
    for my $run (1, 2) {
        $r = run_cmd(command => [$out, "run$run"], dir => $work, env => { TMPDIR => $base });
        is $r->{exit}, 3, "run $run: the application's status";
        my ($temp) = $r->{out} =~ /^temp=(.*)$/m;
        like $temp // '', qr{\A\Q$user_dir\E/temp-\d+\z}, "run $run: a directory of its process";
        like $r->{out}, qr/^dir=yes\nclean=1$/m, "run $run: it existed, QEV_CLEAN=1";
        ok !$seen{$temp // ''}++, "run $run: not the one of an earlier run";
        is listing($user_dir), '', "run $run: removed at the end, nothing left in $user_dir";
    }
};

subtest 'a program packed with clean: 1 packs with the settings of the new archive' => sub {
    my $packer = "$work/clean-packer";
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$packer", app_with('clean: 1')], dir => $work);
    is $r->{exit}, 0, 'the packer packed by qevl with clean: 1';
    for my $case (['clean: 0', 0], ['clean: 1', 3]) {
        my ($line, $filled) = @$case;
        my $out = "$work/repacked-$serial";
        $r = run_cmd(command => [$packer, '--qev-options', '-q', "-O$out", app_with($line)], dir => $work);
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$line: packed by the clean program";
        my $loader = take_apart(slurp($out) // '')->{loader};
        is count($loader, '__ENV_QEV_CLEAN__QEV_CLEAN=1    '), $filled, "$line: $filled slots filled";
        is count($loader, $CLEAN_SLOT), 3 - $filled, "$line: the others blank";
    }
};

subtest 'the same program packed with clean: 0' => sub {
    my $out = "$work/cache-program";
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$out", app_with('clean: 0')], dir => $work);
    is $r->{exit}, 0, 'packed by qevl';
    $r = run_cmd(command => [$out], dir => $work);
    is $r->{exit}, 3, 'runs';
    my ($temp) = $r->{out} =~ /^temp=(.*)$/m;
    my $user_dir = user_dir("$work/base");
    like $temp // '', qr{\A\Q$user_dir\E/cache-[0-9a-f]{40}\z}, 'in its cache directory';
    ok -d $temp, 'which stays';
};

done_testing;
