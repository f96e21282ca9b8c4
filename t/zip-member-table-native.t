#!/usr/bin/perl
# The front-end reads the member table of a packed program's own zip while it
# walks the module records, and hands it to the runtime's zip reader, which
# then need not read the central directory itself. The table must be the one
# that reader makes; when the reader would look further (another end record
# behind this one, a zip64 or multi-disk archive) the front-end hands none
# and the reader reads the archive as before. A packed checker runs the
# native walk on a table of zips and compares with the reader in Perl.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use PackedReader qw($TOP make_zip make_app slurp spew product_or_skip isolated_work);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

# A zip of stored members, written byte by byte: [name bytes, flags,
# content, external attributes, made-by] each.
sub raw_zip {
    my (%opt) = @_;
    my ($data, $dir) = ('', '');
    for my $m (@{ $opt{members} }) {
        my ($name, $flags, $content, $external, $made) = @$m;
        my $crc = Archive::Zip::computeCRC32($content);
        my $at = length $data;
        $data .= pack('a4 v v v V V V V v v', "PK\003\004", 20, $flags, 0, 0x5a2b3c4d, $crc,
                      length $content, length $content, length $name, 0) . $name . $content;
        $dir .= pack('a4 C C v v v V V V V v v v v v V V', "PK\001\002", 30, $made // 3, 20, $flags, 0,
                     0x5a2b3c4d, $crc, length $content, length $content, length $name, 0, 0, 0,
                     1, $external // (0100644 << 16), $at) . $name;
    }
    my $n = @{ $opt{members} };
    my $end = pack('a4 v4 V2 v', "PK\005\006", $opt{disk} // 0, 0, $n, $n, length $dir, length $data, 0);
    return $data . $dir . ($opt{before_end} // '') . $end;
}

my @files = (
    'hello.txt'    => [["hello.txt", 0, "hello\n"]],
    'utf8 names'   => [["caf\xc3\xa9/\xc3\x9f.txt", 0x800, "x"], ["bad\xff\xfe", 0x800, "y"],
                       ["plain\xe9", 0, "z"], ["a name\nwith a newline", 0, ""]],
    'modes'        => [["bin/run", 0, "#!/bin/sh\n", 0100755 << 16], ["dos.txt", 0, "d", 0x20, 0],
                       ["dir/", 0, "", (040755 << 16) | 0x10]],
);
my @cases;
while (my ($name, $members) = splice @files, 0, 2) {
    push @cases, { name => $name, bytes => raw_zip(members => $members), want => 'same' };
}
my $deflated = slurp(make_zip("$work/deflated.zip", 'a/b/c.pm' => "1;\n" x 500, 'README' => 'r'));
my $app = slurp(make_app("$work/app.qev"));
push @cases,
    { name => 'deflated members', bytes => $deflated, want => 'same' },
    { name => 'an application archive', bytes => $app, want => 'same' },
    { name => 'a comment: not the end record before the end given', want => 'no table',
      bytes => substr($app, 0, -2) . pack('v', 5) . 'hello' },
    { name => 'a multi-disk end record', want => 'no table',
      bytes => raw_zip(members => [["m", 0, "m"]], disk => 1) },
    { name => 'a zip64 locator before the end record', want => 'no table',
      bytes => raw_zip(members => [["m", 0, "m"], ["z" . "PK\006\007" . "\0" x 16, 0, ""]]) },
    { name => 'another end record in the bytes after the end given', want => 'no table',
      bytes => $app . 'xxxx' . pack('a4 v4 V2 v', "PK\005\006", 0, 0, 0, 0, 0, 0, 0) . 'y' x 30,
      after => 56 };

spew("$work/check.pl", <<'CHECK');
use strict;
use warnings;
require QEV::Archive;
sub fields {
    my ($m) = @_;
    return join ',', (map { "$_=$m->{$_}" } sort grep { $_ ne 'source' } keys %$m),
        'utf8=' . (utf8::is_utf8($m->{name}) ? 1 : 0), ref $m;
}
sub compare {
    my ($table, $path) = @_;
    my ($zip, $error) = QEV::Archive->read_file($path);
    return "reader fails: $error" unless $zip;
    my @perl = map { fields($_) } $zip->members;
    my @native = map { fields($_) } @$table;
    return "@native" eq "@perl" && @native == @perl ? 'same' : "differs: @native | @perl";
}
my $own = $QEV::LibCache[0];
print 'own=', compare($own->{members}, $own->{source}{name}), "\n";
for my $arg (@ARGV) {
    my ($path, $pos, $after) = split /,/, $arg;
    open my $fh, '<', $path or die "$path: $!";
    my ($damage) = Internals::QEV::read_records(fileno $fh, $pos, (-s $fh) - $after, {}, {}, 0, \my $table);
    print "$path=", $table ? compare($table, $path) : 'no table', "\n";
}
CHECK
my $checker = "$work/checker";
my $r = run_cmd(command => [$^X, "$TOP/tools/qevc", '--qevl', $QEVL, '-o', $checker, "$work/check.pl"]);
is $r->{exit}, 0, 'the checker packed' or BAIL_OUT($r->{err});

# The checker itself: its records start at its data offset, its zip ends
# where its trailer starts.
my $packed = slurp($checker);
my $offset_at = length($packed) - 12;
push @cases, { name => 'a packed program', bytes => $packed, after => 58, want => 'same',
               pos => $offset_at - unpack('N', substr($packed, $offset_at, 4)) };
my @args;
for my $i (0 .. $#cases) {
    spew("$work/zip$i", $cases[$i]{bytes});
    push @args, join ',', "$work/zip$i", $cases[$i]{pos} // 0, $cases[$i]{after} // 0;
}
$r = run_cmd(command => [$checker, @args]);
is $r->{exit}, 0, 'the checker ran' or diag $r->{err};
my %said = $r->{out} =~ /^(.*?)=(.*)$/mg;
is $said{own}, 'same', "the program's own member table is the reader's";
for my $i (0 .. $#cases) {
    is $said{"$work/zip$i"}, $cases[$i]{want}, $cases[$i]{name};
}

done_testing;
