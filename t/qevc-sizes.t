#!/usr/bin/perl
# What packing costs and what it leaves out: qevc --list gives every file
# with its reason and sizes and the size of the program it would write,
# which the program then written has to the byte; -v ends with the three
# largest reasons. Encode's East Asian tables and the table of character
# names are packed only when the program may use them, and a packed program
# that uses them runs where no Perl is installed.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use PackedReader qw($TOP spew product_or_skip isolated_work);
use QevRun qw(run_cmd sandbox_unavailable $SANDBOX);

my $QEVL = product_or_skip('qevl');
my $why = sandbox_unavailable();
plan skip_all => $why if $why;
my $work = isolated_work(open => 1);
my $QEVC = "$TOP/tools/qevc";

sub qevc {
    my (@args) = @_;
    return run_cmd(command => [$^X, $QEVC, @args], dir => $work);
}

# The lines of a listing: files [reason, stored, compressed, name], and the
# summing lines by their first word (their numbers, "?" where not counted).
sub parse_listing {
    my ($out) = @_;
    my (@files, %sum);
    for my $line (split /\n/, $out) {
        if ($line =~ /\A(files|archive|runtime|total|largest)\s+(?:(\d+)\s+)?(\d+|\?)\s\s(.*)\z/) {
            push @{ $sum{$1} }, [$2, $3, $4];
        }
        elsif ($line =~ /\A(\S.*?)\s+(\d+)\s+(\d+)\s\s(\S+)\z/) {
            push @files, [$1, $2, $3, $4];
        }
        else {
            fail "a line of the listing that is neither a file nor a sum: $line";
        }
    }
    return (\@files, \%sum);
}

mkdir "$work/lib" or die "$work/lib: $!";
spew("$work/lib/Own.pm", "package Own;\nuse List::Util ();\nsub hi { 'hi' }\n1;\n");
spew("$work/words.txt", "alpha\n");
spew("$work/prog.pl", "use Own;\nuse File::Temp ();\nprint Own::hi(), qq{\\n};\n");
my @options = ('-I', 'lib', '-M', 'Text::Abbrev', '-a', 'words.txt=data/words.txt');

subtest '--list: every file with its sizes, and the totals of the program then written' => sub {
    for my $out ('prog', 'prog.qev') {
        my $r = qevc('--qevl', $QEVL, @options, '--list', '-o', $out, 'prog.pl');
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$out: listed";
        ok !-e "$work/$out", "$out: nothing written";
        my ($files, $sum) = parse_listing($r->{out});
        $r = qevc('--qevl', $QEVL, @options, '-o', $out, 'prog.pl');
        is_deeply [$r->{exit}, $r->{err}], [0, ''], "$out: written";
        my $size = -s "$work/$out";
        is $sum->{total}[0][1], $size, "$out: the total is the size of the file written";

        # Each file as the archive written holds it.
        my $zip = Archive::Zip->new;
        $zip->read("$work/$out") == AZ_OK or BAIL_OUT "cannot read $out";
        my %member = map { ($_->fileName => $_) } grep { !$_->isDirectory } $zip->members;
        is_deeply [sort map { $_->[3] } @$files], [sort keys %member], "$out: every member listed once";
        my @wrong = grep { my $m = $member{ $_->[3] };
                           !$m || $m->uncompressedSize != $_->[1] || $m->compressedSize != $_->[2] } @$files;
        is_deeply \@wrong, [], "$out: each file's sizes stored and compressed are the archive's";
        my ($stored, $compressed) = (0, 0);
        $stored += $_->[1], $compressed += $_->[2] for @$files;
        is_deeply [@{ $sum->{files}[0] }[0, 1]], [$stored, $compressed], "$out: the files' sums";
        my $archive = $sum->{archive}[0][1];
        cmp_ok $archive, '>', $compressed, "$out: the archive is the files with the headers";
        if ($out =~ /\.qev\z/) {
            is $archive, $size, "$out: an archive alone is the archive";
            ok !$sum->{runtime}, "$out: and has no runtime";
        }
        else {
            is $sum->{runtime}[0][1], $size - $archive, "$out: the runtime is the rest of the program";
        }
        my %why = map { ($_->[3] => $_->[0]) } @$files;
        my @reasons = (['lib/Own.pm', 'compiled'], ['lib/Text/Abbrev.pm', '-M'], ['lib/data/words.txt', '-a'],
                       ['MANIFEST', 'manifest'], ['META.yml', 'settings'], ['script/main.pl', 'entry script'],
                       ['script/prog.pl', 'program']);
        is_deeply [map { $why{ $_->[0] } } @reasons], [map { $_->[1] } @reasons], "$out: the reasons";
    }
};

subtest '--list without a qevl to count the runtime' => sub {
    my $r = run_cmd(command => [$^X, $QEVC, @options, '--list', '-o', 'prog', 'prog.pl'], dir => $work,
                    env => { PATH => '/nonexistent' });
    is_deeply [$r->{exit}, $r->{err}], [0, ''], 'listed';
    my ($files, $sum) = parse_listing($r->{out});
    is_deeply [$sum->{runtime}[0][1], $sum->{total}[0][1]], ['?', '?'], 'the runtime and the total are not counted';
    like $sum->{total}[0][2], qr/\Aprog, at least $sum->{archive}[0][1] bytes\z/, 'the total is at least the archive';
    $r = run_cmd(command => [$^X, $QEVC, '--qevl', "$work/none", '--list', '-o', 'prog', 'prog.pl'], dir => $work);
    is_deeply [$r->{exit}, $r->{err}], [1, "qevc: cannot run qevl at $work/none: No such file or directory\n"],
        'a qevl named with --qevl must be there';
};

subtest '-v: the listing, then the three largest reasons and the totals of the program written' => sub {
    unlink "$work/prog";
    my $r = qevc('--qevl', $QEVL, @options, '-v', '-o', 'prog', 'prog.pl');
    is $r->{exit}, 0, 'written';
    my @tail = (split /\n/, $r->{out})[-5 .. -1];
    like join("\n", @tail), qr/\A(?:largest .*\n){3}runtime .*\ntotal .*\z/, 'it ends with three largest, runtime, total';
    my ($files) = parse_listing(join "\n", grep { /\A\S.*\s\d+\s+\d+\s\s\S+\z/ && !/\A(?:largest|files)\s/ }
                                          split /\n/, $r->{out});
    my (undef, $sum) = parse_listing(join "\n", @tail);
    my %by;
    for my $file (@$files) {
        my $reason = $by{ $file->[0] } //= [0, 0, 0];
        $reason->[0] += $file->[1];
        $reason->[1] += $file->[2];
        $reason->[2]++;
    }
    my @largest = (sort { $by{$b}[1] <=> $by{$a}[1] || $a cmp $b } keys %by)[0 .. 2];
    is_deeply [map { [$_->[0], $_->[1], $_->[2]] } @{ $sum->{largest} }],
              [map { [$by{$_}[0], $by{$_}[1], "$_ ($by{$_}[2] file" . ($by{$_}[2] == 1 ? '' : 's') . ')'] } @largest],
        'the three reasons whose files weigh most, with their sums';
    is $sum->{total}[0][1], -s "$work/prog", 'the total is the size written';
};

# Encode's East Asian tables and the table of character names, by what the
# program does. "packs" lists the tables packed, with their reason; the
# rest of the four is left out, said in one line.
my @TABLES = qw(JP KR CN TW);
my %LINE = (
    encoding => qr/^qevc: left out the encoding tables? (Encode::\w\w(?:, | and |))+ \(\d+ files, [\d.]+ MB\): neither the program nor a module of its own names one of their encodings or takes an encoding's name from its input; (?:-M Encode::\w\w ?)+adds? (?:it|them), or --run-args records a run that loads (?:it|them)$/m,
    charnames => qr/^qevc: left out the table of character names unicore\/Name\.pl \(1 file, [\d.]+ MB\): nothing packed looks a character name up when it runs; -M unicore\/Name\.pl adds it, or --run-args records a run that loads it$/m,
);
spew("$work/sj.pod", "=encoding shiftjis\n\n=head1 NAME\n\n\x83\x65\x83\x58\x83\x67\n\n=cut\n");
spew("$work/sj.txt", "\x83\x65\x83\x58\x83\x67\n");
my @cases = (
    { name => 'uses no encoding by name', args => [],
      program => qq{use Encode;\nprint length(Encode::decode('UTF-8', "caf\\xc3\\xa9")), "\\n";\n},
      packs => {}, says => ['encoding'] },
    { name => 'names "shiftjis" in its code', args => [],
      program => qq{use Encode;\nprint length(Encode::decode('shiftjis', "\\x83\\x65")), "\\n";\n},
      packs => { JP => 'encoding' }, says => ['encoding'] },
    { name => 'names an alias Encode knows ("big5")', args => [],
      program => qq{use Encode;\nmy \$e = Encode::find_encoding('big5') or die;\nprint \$e->name, "\\n";\n},
      packs => { TW => 'encoding' }, says => ['encoding'] },
    { name => 'takes the encoding from its arguments', args => ['euc-kr'],
      program => qq{use Encode;\nmy (\$name) = \@ARGV;\nprint Encode::find_encoding(\$name)->name, "\\n";\n},
      packs => { map { ($_ => 'encoding') } @TABLES }, says => [] },
    { name => 'opens a file with a layer from its arguments', args => ['shiftjis', 'sj.txt'],
      program => qq{my (\$enc, \$file) = \@ARGV;\nopen my \$fh, "<:encoding(\$enc)", \$file or die;\nprint length(scalar <\$fh>), "\\n";\n},
      packs => { map { ($_ => 'encoding') } @TABLES }, says => [] },
    # perl's own Pod::Simple loads the table by the name the POD gives: no
    # text of the program's shows it, a recorded run does.
    { name => 'a recorded run loads a table', args => ["$work/sj.pod"], qevc => ['--run-args', "$work/sj.pod"],
      program => qq{use Pod::Text;\nmy \$out;\nmy \$p = Pod::Text->new;\n\$p->output_string(\\\$out);\n\$p->parse_file(\$ARGV[0]);\nprint length \$out, "\\n";\n},
      packs => { JP => 'recorded run' }, says => ['encoding'] },
    { name => 'loads charnames without looking a name up', args => [],
      program => qq{use charnames ();\nprint "\\N{U+263A}" eq chr 0x263A ? "same\\n" : "not\\n";\n},
      names => 0, says => ['charnames'] },
    { name => 'looks a character name up when it runs', args => [],
      program => qq{use charnames ();\nprint charnames::viacode(0x263A), "\\n";\n},
      names => 1, says => [] },
);

for my $case (@cases) {
    spew("$work/tables.pl", $case->{program});
    my $perl = run_cmd(command => [$^X, 'tables.pl', @{ $case->{args} }], dir => $work);
    is $perl->{exit}, 0, "$case->{name}: runs under perl" or diag $perl->{err};
    my @qevc = ('--qevl', $QEVL, @{ $case->{qevc} // [] }, 'tables.pl');
    my $r = qevc('--list', '-o', 'tables.qev', @qevc);    # the archive alone: no runtime to count
    is $r->{exit}, 0, "$case->{name}: listed";
    my ($files) = parse_listing($r->{out});
    my %why = map { ($_->[3] => $_->[0]) } @$files;
    if ($case->{packs}) {
        is_deeply { map { my $t = $_; defined $why{"lib/Encode/$t.pm"} ? ($t => $why{"lib/Encode/$t.pm"}) : () } @TABLES },
            $case->{packs}, "$case->{name}: the encoding tables packed";
        is_deeply [grep { !$case->{packs}{$_} } @TABLES],
                  [grep { !$why{"lib/auto/Encode/$_/$_.so"} } @TABLES], "$case->{name}: with their libraries";
    }
    is !!$why{'lib/unicore/Name.pl'}, !!$case->{names}, "$case->{name}: the character names" if exists $case->{names};
    my @said = grep { $r->{err} =~ $LINE{$_} } sort keys %LINE;
    is_deeply \@said, $case->{says}, "$case->{name}: what is left out is said";
    is scalar(() = $r->{err} =~ /^qevc: /mg), scalar @{ $case->{says} }, "$case->{name}: in one line each";
    if ($case->{packs} && grep { !$case->{packs}{$_} } @TABLES) {
        my @left = grep { !$case->{packs}{$_} } @TABLES;
        like $r->{err}, qr/\Q@{[ join ' ', map { "-M Encode::$_" } @left ]}\E add/, "$case->{name}: naming the options";
    }

    unlink "$work/tables";
    $r = qevc('-o', 'tables', @qevc);
    is $r->{exit}, 0, "$case->{name}: packed" or diag $r->{err};
    $r = run_cmd(command => [$SANDBOX, "$work/tables", @{ $case->{args} }], dir => $work);
    is_deeply [@$r{qw(exit out err)}], [@$perl{qw(exit out err)}], "$case->{name}: packed, as under perl";
}

done_testing;
