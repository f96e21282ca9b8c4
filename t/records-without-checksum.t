#!/usr/bin/perl
# Module records whose name carries no checksum prefix (the layout allows
# them; other writers make them) are served like the others, in default and
# in clean mode: a module keeps its __DATA__ section, and each library
# record gets a file of its own, named by its content's checksum. Their
# lengths are still checked.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw(product_or_skip isolated_work take_apart slurp spew crc_of);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my $loader = take_apart(slurp($QEVL));
is $loader->{zip_start}, undef, 'qevl carries records and no zip';

sub record_bytes {
    my ($name, $content) = @_;
    return 'FILE' . pack('N', length $name) . $name . pack('N', length $content) . $content;
}

# qevl's loader part and records, then the given records, then a trailer.
sub program {
    my ($file, @extra) = @_;
    my $data = join '', map { record_bytes($_->{name}, $_->{content}) } @{ $loader->{records} };
    $data .= record_bytes(splice @extra, 0, 2) while @extra;
    my $name = 'without-checksum';
    my $body = $loader->{loader} . $data . $name . ("\0" x (41 - length $name)) . 'CACHE';
    spew($file, $body . pack('N', length($body) - length $loader->{loader}) . "\nQEV.pm\n");
    chmod 0755, $file;
    return $file;
}

my @extra = (
    'Nocrc/Data.pm'   => "package Nocrc::Data;\nsub text { local \$/; return scalar <DATA> }\n1;\n__DATA__\nfirst\nsecond\n",
    'auto/One/One.so' => 'the bytes of One',
    'auto/Two/Two.so' => 'the bytes of Two',
);
my $prog = program("$work/prog", @extra);

spew("$work/show.pl", <<'SCRIPT');
require Nocrc::Data;    # served from its record when first required
print 'data=', Nocrc::Data::text();
for my $key ('auto/One/One.so', 'auto/Two/Two.so') {
    my $file = $QEV::Heavy::FullCache{$key};
    open my $fh, '<', $file or die "$key: $file: $!\n";
    local $/;
    my ($leaf) = $file =~ m{([^/]*)\z};
    print "$key=$leaf:", scalar <$fh>, "\n";
}
SCRIPT
my $expected = "data=first\nsecond\n"
    . 'auto/One/One.so=' . crc_of('the bytes of One') . ".so:the bytes of One\n"
    . 'auto/Two/Two.so=' . crc_of('the bytes of Two') . ".so:the bytes of Two\n";

for my $mode ({ name => 'default mode', env => {} },
              { name => 'clean mode',   env => { QEV_GLOBAL_CLEAN => 1 } }) {
    subtest $mode->{name} => sub {
        for my $start (qw(first second)) {
            my $r = run_cmd(command => [$prog, '-q', 'show.pl'], dir => $work, env => $mode->{env});
            is_deeply [@$r{qw(exit err out)}], [0, '', $expected],
                "$start start: __DATA__ read, each library in a file of its own";
        }
    };
}

subtest 'a record without checksum whose length runs on' => sub {
    my $bad = slurp($prog);
    my $at = index $bad, 'FILE' . pack('N', length 'auto/One/One.so') . 'auto/One/One.so';
    ok $at > 0, 'the record is found';
    substr($bad, $at + 8 + length('auto/One/One.so'), 4) = pack 'N', length('the bytes of One') + 1;
    spew("$work/bad", $bad);
    chmod 0755, "$work/bad";
    my $r = run_cmd(command => ["$work/bad", 'show.pl'], dir => $work);
    is $r->{exit}, 255, 'status 255';
    like $r->{err}, qr/\A\Q$work\E\/bad: this program file is damaged \(byte \d+ holds neither a module record nor the zip archive\); build or download it again\n\z/,
        'the damaged-program line';
    is $r->{out}, '', 'the script did not run';
};

done_testing;
