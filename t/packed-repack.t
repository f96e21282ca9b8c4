#!/usr/bin/perl
# Re-packing: the packed qevl writes the module records of a new program
# from its own records, held in memory, and reads none of them from disk.
# Proved where no module source exists: inside the no-Perl sandbox, with the
# project's lib/ covered as well.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $TOP $BUILD take_apart record_map slurp make_app product
);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVL = product_or_skip('qevl');

my $work = isolated_work(open => 1);

my $app = make_app("$work/app.qev");
my $qevl = take_apart(slurp($QEVL));
my $own = record_map($qevl);

# The records of a program packed by qevl, compared with qevl's own.
sub same_records {
    my ($out) = @_;
    my $p = eval { take_apart(slurp($out) // '') };
    ok $p, 'the output is a packed program' or return diag $@;
    my $got = record_map($p);
    is_deeply [sort grep { !exists $got->{$_} } keys %$own], [], 'none of qevl\'s records is missing';
    is_deeply [sort grep { !exists $own->{$_} } keys %$got], [], 'no record that qevl has not';
    is_deeply [sort grep { exists $got->{$_} and $got->{$_} ne $own->{$_} } keys %$own], [],
        'each record with the bytes of qevl\'s';
    ok $p->{loader} eq $qevl->{loader}, 'the loader part: the first D bytes of qevl';
    is $p->{zip_start}, $p->{records_end}, 'the archive after the records';
}

subtest 'with the host\'s library in reach' => sub {
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$work/outside", $app], dir => $work);
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'qevl -B -O...: status 0';
    same_records("$work/outside");
};

subtest 'without any module source on disk' => sub {
    my $why = sandbox_unavailable();
    plan skip_all => $why if $why;
    # Inside the sandbox, the project's lib/ is covered too.
    my $cover_lib = 'mount -t tmpfs -o ro,size=64k qevtest "$TEST_COVER_DIR" || exit 125';
    my $r = run_cmd(command => [$SANDBOX, 'sh', '-c', "$cover_lib\nls -A \"\$TEST_COVER_DIR\"; exec \"\$@\"", 'sh',
                                $QEVL, '-q', '-B', "-O$work/inside", $app],
                               dir => $work, env => { TEST_COVER_DIR => "$TOP/lib" });
    is_deeply [@$r{qw(exit out err)}], [0, '', ''], 'qevl -B -O...: status 0, and lib/ was empty';
    same_records("$work/inside");

    $r = run_cmd(command => [$SANDBOX, "$work/inside", 'a'], dir => $work);
    is $r->{exit}, 3, 'the new program runs there';
    like $r->{out}, qr/\Ahello from the archive \[a\]\n/, 'its output';
};

done_testing;
