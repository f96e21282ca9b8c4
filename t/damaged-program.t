#!/usr/bin/perl
# A damaged copy of a packed program says so in one line and runs nothing:
# copies of vostrel with one fault each (in a module record, the data
# offset, the zip, an embedded runtime file; appended data whose end is
# lost, cut short or with bytes added, so that no trailer ends the file; a
# line break in the cache name) end with status 255 and
#   "<program>: this program file is damaged (<what>); build or download it again"
# on standard error, write no map, leave in their private directory at most
# the intact runtime files, and do not spoil that directory for the intact
# program, which runs right after each of them with the same TMPDIR. Given
# loader options or code as arguments, a damaged copy says the same and runs
# none of it: the damage is found before any argument is read.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use PackedReader qw($TOP $BUILD product_or_skip isolated_work
    take_apart zip_entries slurp spew user_dir listing
);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $VOSTREL = product_or_skip('vostrel');
my $work = isolated_work(open => 1);

my $bytes = slurp($VOSTREL);
my $parts = take_apart($bytes);
my $L = length $bytes;
my $cache_leaf = "cache-$parts->{cache_name}";

# A start in a game directory of its own with a fresh TMPDIR (or the one
# given): the result, the map it was asked to write, and the cache.
my $serial = 0;
sub start {
    my ($prog, $tmp, @args) = @_;
    $serial++;
    $tmp //= "$work/tmp-$serial";
    mkdir $tmp, 0700 unless -d $tmp;
    my $game = "$work/game-$serial";
    mkdir $game or die "$game: $!";
    my $r = run_cmd(command => [$prog, @args ? @args : 'out.map'], dir => $game, env => { TMPDIR => $tmp });
    $r->{map}   = -e "$game/out.map";
    $r->{tmp}   = $tmp;
    $r->{cache} = user_dir($tmp) . "/$cache_leaf";
    return $r;
}

# The runtime files as an intact start writes them: name => bytes.
my %runtime;
{
    my $r = start($VOSTREL);
    is_deeply [@$r{qw(exit err map)}], [0, '', 1], 'the intact program writes its map' or BAIL_OUT($r->{err});
    my $all = listing($r->{cache});
    for my $name (grep { -f "$r->{cache}/$_" } split ' ', $all) {
        $runtime{$name} = slurp("$r->{cache}/$name")
            if $name eq 'vostrel' or $name =~ /\.so\.\d/ && $name !~ /\A[0-9a-f]{8}\./;
    }
    is scalar(keys %runtime), 3, 'three runtime files: the front-end and two libraries'
        or diag $all;
}
my ($libperl) = grep { /\Alibperl/ } keys %runtime;

sub record {
    my ($path) = @_;
    my ($rec) = grep { $_->{path} eq $path } @{ $parts->{records} };
    return $rec // die "no record $path";
}
sub content_at { my ($rec) = @_; return $rec->{at} + 12 + $rec->{name_length} }
sub flip { my ($b, $at, $mask) = @_; substr($$b, $at, 1) ^= chr($mask // 0x01) }

my ($library) = grep { $_->{path} =~ m{\Aauto/.*\.so\z} } @{ $parts->{records} };
my $zip = zip_entries($bytes);
# The launcher stores its runtime files compressed, as the build left them
# beside its tables (in the launcher's order: front-end, libperl, ...).
my $frontend_at = index $bytes, slurp("$BUILD/qevl-raw_rows.0.zst") // "\0missing";
my $libperl_at = index $bytes, slurp("$BUILD/qevl-raw_rows.1.zst") // "\0missing";
ok $frontend_at > 0 && $libperl_at > 0 && $frontend_at < $parts->{data_pos} && $libperl_at < $parts->{data_pos},
    'the embedded front-end and libperl are found in the loader part';

# Code that says so when it runs.
my $CODE = "-Mstrict;print qq{ran\n}";

my @cases = (
    { name => "a record's content length one off",
      damage => sub { flip($_[0], content_at(record('Carp.pm')) - 1) },
      what => qr/\Amodule record "Carp\.pm" does not match its checksum\z/ },
    { name => "a record's content length far too small",
      damage => sub { substr(${ $_[0] }, content_at(record('Carp.pm')) - 4, 4) = pack 'N', 0 },
      what => qr/\A(?:byte \d+ holds neither a module record nor the zip archive|module record "Carp\.pm" does not match its checksum)\z/ },
    { name => "a record's name length far too large",
      damage => sub { flip($_[0], record('Carp.pm')->{at} + 4, 0x40) },
      what => qr/\Athe module record at byte \d+ runs past the end of its data\z/ },
    { name => "a digit of the checksum in a record's name",
      damage => sub { my $r = record('Carp.pm'); substr(${ $_[0] }, $r->{at} + 8, 1) = $r->{crc} =~ /\A0/ ? '1' : '0' },
      what => qr/\Amodule record "Carp\.pm" does not match its checksum\z/ },
    { name => "a byte of a module's content",
      damage => sub { flip($_[0], content_at(record('QEV.pm')) + 100, 0x20) },
      what => qr/\Amodule record "QEV\.pm" does not match its checksum\z/ },
    { name => "a byte of a library's content",
      damage => sub { flip($_[0], content_at($library) + 3000, 0xff) },
      what => qr/\Amodule record "\Q$library->{path}\E" does not match its checksum\z/ },
    { name => 'a data offset beyond the file',
      damage => sub { substr(${ $_[0] }, $L - 12, 4) = pack 'N', $L + 5 },
      what => qr/\Aits data offset points outside the file\z/ },
    { name => 'a data offset that skips records and zip',
      damage => sub { substr(${ $_[0] }, $L - 12, 4) = pack 'N', 46 },
      what => qr/\Aits zip archive does not start where the module records end\z/ },
    { name => 'bytes cut out of the zip',
      damage => sub { substr(${ $_[0] }, $parts->{zip_start} + 5000, 3000) = '' },
      what => qr/\Abyte \d+ holds neither a module record nor the zip archive\z/ },
    { name => "the zip's central directory offset",
      damage => sub { flip($_[0], $zip->{eocd} + 16, 0x10) },
      what => qr/\Aits zip archive (?:has no end record before the trailer|does not start where the module records end)\z/ },
    { name => "a central directory entry's name length",
      damage => sub { flip($_[0], $zip->{cd_offset} + 28, 0x10) },
      what => qr/\Aits zip archive's central directory is damaged\z/ },
    { name => 'a byte of the embedded front-end',
      damage => sub { flip($_[0], $frontend_at + 5000) },
      what => qr/\Aits embedded front-end does not match its checksum\z/ },
    { name => 'a byte of the embedded libperl',
      damage => sub { flip($_[0], $libperl_at + 40000) },
      what => qr/\Aits embedded \Q$libperl\E does not match its checksum\z/ },
    # The end of the appended data lost: the bootstrap finds it by the
    # launcher's image (the loader part), which the file outgrows with no
    # trailer at its end. (A copy cut right at the image's end is the plain
    # loader, byte for byte.)
    (map { +{ name => $_->[0], damage => $_->[1], bootstrap => 1,
              what => qr/\Ait does not end with its trailer\z/ } }
        ['the magic removed',               sub { substr(${ $_[0] }, -8) = '' }],
        ['bytes appended after the trailer', sub { ${ $_[0] } .= "appended\n" }],
        ['cut one byte after the launcher\'s image', sub { substr(${ $_[0] }, $parts->{data_pos} + 1) = '' }],
        ['cut inside the module records',   sub { substr(${ $_[0] }, content_at(record('QEV.pm')) + 10) = '' }],
        ['cut inside the zip',              sub { substr(${ $_[0] }, $parts->{zip_start} + 5000) = '' }]),
    { name => 'cut inside the launcher\'s section headers', bootstrap => 1,
      damage => sub { substr(${ $_[0] }, $parts->{data_pos} - 1) = '' },
      what => qr/\Ait is shorter than its executable image\z/ },
    # (Cut at the line break, the bootstrap's name would name another
    # directory than the launcher's.)
    { name => 'a line break in the cache name', bootstrap => 1,
      damage => sub { substr(${ $_[0] }, $L - 58 + 3, 1) = "\n" },
      what => qr/\Aits cache name holds a control character\z/ },
);

for my $case (@cases) {
    subtest $case->{name} => sub {
        my $copy = $bytes;
        $case->{damage}->(\$copy);
        isnt $copy, $bytes, 'the copy differs';
        mkdir "$work/copy-$serial";
        my $prog = "$work/copy-$serial/vostrel";
        spew($prog, $copy);
        chmod 0755, $prog;

        my $r = start($prog);
        is $r->{exit}, 255, 'status 255';
        is $r->{signal}, 0, 'no signal';
        my ($what) = $r->{err} =~ /\A\Q$prog\E: this program file is damaged \(([^\n]*)\); build or download it again\n\z/;
        like $what // "(no such line) $r->{err}", $case->{what}, 'one line naming the damage';
        is $r->{out}, '', 'nothing on standard output';
        ok !$r->{map}, 'the application did not run';
        # The private directory holds at most the runtime files, intact (and
        # the empty mark of its use, made before anything is written).
        for my $name (grep { $_ ne 'qev-in-use' } split ' ', listing($r->{cache}) // '') {
            ok defined $runtime{$name} && slurp("$r->{cache}/$name") eq $runtime{$name},
                "$name in the private directory is an intact runtime file";
        }

        # Code to run, as the program's argument or as a loader option.
        for my $args ([$CODE], ['--qev-options', $CODE]) {
            my $coded = start($prog, $r->{tmp}, @$args);
            is_deeply [@$coded{qw(exit out)}, $coded->{err} =~ /: this program file is damaged \(([^\n]*)\);/],
                [255, '', $what], (@$args > 1 ? 'code after --qev-options' : 'code as the argument')
                    . ': the same line and status, nothing run';
        }

        my $after = start($VOSTREL, $r->{tmp});
        is_deeply [@$after{qw(exit err map)}], [0, '', 1], 'the intact program then runs in the same TMPDIR';
    };
}

# The bootstrap finds these on its own, read by a plain perl that makes the
# private directory itself (from the cache name in the trailer), with the
# native walk's checksum taken from zlib.
spew("$work/crcperl.pm", <<'PM');
package crcperl;
require Compress::Raw::Zlib;
sub Internals::QEV::crc32 { Compress::Raw::Zlib::crc32($_[0], $_[1] // 0) }
1;
PM
subtest 'the same damage found by the bootstrap under a plain perl' => sub {
    for my $case (grep { $_->{bootstrap} } @cases) {
        my $copy = $bytes;
        $case->{damage}->(\$copy);
        my $prog = "$work/plain-$serial";
        spew($prog, $copy);
        chmod 0755, $prog;
        my $tmp = "$work/tmp-plain-" . $serial++;
        mkdir $tmp, 0700;
        my $r = run_cmd(command => [$^X, "-I$work", '-Mcrcperl', "-I$TOP/lib", "$TOP/loader/qev.pl", $CODE],
                        env => { TMPDIR => $tmp, QEV_INITIALIZED => 1, QEV_PROGNAME => $prog });
        my ($what) = $r->{err} =~ /: this program file is damaged \(([^\n]*)\); build or download it again\n\z/;
        is $r->{exit}, 255, "$case->{name}: status 255";
        like $what // "(no such line) $r->{err}", $case->{what}, "$case->{name}: the line";
        is $r->{out}, '', "$case->{name}: nothing run";
    }
};

subtest 'without a Perl on the host' => sub {
    my $why = sandbox_unavailable();
    plan skip_all => $why if $why;
    my @sandboxed = (
        [sub { flip($_[0], content_at(record('QEV.pm')) + 100, 0x20) }, ['out.map'],
         'module record "QEV.pm" does not match its checksum'],
        [sub { substr(${ $_[0] }, -8) = '' }, ['--qev-options', $CODE], 'it does not end with its trailer'],
    );
    for my $case (@sandboxed) {
        my ($damage, $args, $what) = @$case;
        my $copy = $bytes;
        $damage->(\$copy);
        my $dir = "$work/sandboxed-" . $serial++;
        my $prog = "$dir/vostrel";
        mkdir $dir;
        mkdir "$dir/tmp", 0700;
        spew($prog, $copy);
        chmod 0755, $prog;
        my $r = run_cmd(command => [$SANDBOX, $prog, @$args], dir => $dir, env => { TMPDIR => "$dir/tmp" });
        is_deeply [@$r{qw(exit out err)}],
            [255, '', "$prog: this program file is damaged ($what); build or download it again\n"],
            "$what: the same line and status";
        ok !-e "$dir/out.map", "$what: the application did not run";
    }
};

done_testing;
