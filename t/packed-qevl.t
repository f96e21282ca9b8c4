#!/usr/bin/perl
# qevl as the build makes it (the plain loader packing itself with module
# records): which records it carries, how the modules read from disk were
# stored (the runtime's own with their pragmas compiled ahead), and what a
# run makes of the records in its private directory.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Temp qw(tempdir);
use PackedReader qw(product_or_skip isolated_work
    $BUILD take_apart record_kind crc_of slurp spew product user_dir listing
);
use QevRun qw(run_cmd);
use QEV::Filter::FoldPragmas;

my $RAW = product_or_skip('qevl-raw');
my $QEVL = product_or_skip('qevl');

my $work = isolated_work();

my $parts = take_apart(slurp($QEVL));
my @records = @{ $parts->{records} };
my %record = map { ($_->{path} => $_) } @records;
my $dlext = $Config{dlext};

# The host perl's own library directories, to find the files that the
# records were made from.
my @host_inc = grep { m{\A/} && -d } split /\n/,
    run_cmd(command => [$^X, '-e', 'print "$_\n" for @INC'],
            env => { PERL5LIB => undef, PERLLIB => undef, PERL5OPT => undef })->{out};
# Whether one of the host's files of this path has exactly these bytes.
sub host_has {
    my ($path, $bytes) = @_;
    return scalar grep { -f && slurp($_) eq $bytes } map { "$_/$path" } @host_inc;
}

subtest 'made by the plain loader' => sub {
    ok $parts->{loader} eq slurp($RAW), 'its loader part is qevl-raw, byte for byte';
    is $parts->{next_tag}, substr($parts->{cache_block}, 0, 4), 'records and no zip';
    my @bad = grep {
        !defined $_->{crc} or $_->{name_length} != length($_->{path}) + 9
            or $_->{crc} ne crc_of($_->{content})
    } @records;
    is_deeply [map { $_->{name} } @bad], [], 'every record: name length and CRC-32';
    is_deeply [grep { m{\A/|\Alib/|(?:\A|/)\.\.?(?:/|\z)|\\} } keys %record], [],
        'paths relative to their library directory, "/" separated, no "lib/" in front';
};

subtest 'the modules the loader and the runtime need' => sub {
    my @wanted = (
        qw(QEV.pm QEV/Heavy.pm QEV/DynaHook.pm QEV/SetupProgname.pm QEV/SetupTemp.pm QEV/Dist.pm
           QEV/Unpack.pm QEV/Archive.pm QEV/Archive/Heavy.pm
           QEV/Filter.pm QEV/Filter/PodStrip.pm QEV/Filter/PatchContent.pm QEV/Filter/FoldPragmas.pm),
        qw(Archive/Zip.pm Archive/Zip/Archive.pm Archive/Zip/Member.pm Archive/Zip/ZipFileMember.pm),
        qw(Compress/Zlib.pm Compress/Raw/Zlib.pm IO/Compress/Base.pm IO/Uncompress/Base.pm),
        qw(File/Temp.pm File/Spec.pm File/Spec/Unix.pm File/Path.pm File/Basename.pm Cwd.pm
           IO/File.pm IO/Handle.pm IO/Seekable.pm Digest/SHA.pm),
        qw(XSLoader.pm DynaLoader.pm Config.pm Config_heavy.pl Carp.pm Carp/Heavy.pm
           Exporter.pm Exporter/Heavy.pm Errno.pm Fcntl.pm strict.pm warnings.pm vars.pm
           lib.pm integer.pm attributes.pm),
        map { "auto/$_/" . (split m{/})[-1] . ".$dlext" }
            qw(Compress/Raw/Zlib Cwd Digest/SHA Fcntl IO List/Util File/Glob attributes),
    );
    is_deeply [grep { !$record{$_} } @wanted], [], 'all there';
};

subtest 'kinds by extension' => sub {
    my @libraries = grep { record_kind($_->{path}) eq 'library' } @records;
    is_deeply [grep { $_->{path} !~ /\.\Q$dlext\E\z/ } @libraries], [],
        "the library records are the .$dlext files";
    is_deeply [map { $_->{path} } grep { record_kind($_->{path}) eq 'shlib' } @records], [],
        'no "shlib/" record';
    my @changed = grep { !host_has($_->{path}, $_->{content}) } @libraries;
    is_deeply [map { $_->{path} } @changed], [], 'each library is the host\'s file, unchanged';
};

subtest 'modules read from disk' => sub {
    my (@no_directive, @shifted, @stale);
    my $built = (stat $QEVL)[9];
    for my $r (grep { $_->{path} =~ /\.(?:pm|ix|al)\z/i } @records) {
        my ($source) = $r->{content} =~ /\A#line 1 "([^"]+)"\n/;
        unless (defined $source and $source =~ m{/\Q$r->{path}\E\z} and -f $source) {
            push @no_directive, $r->{path};
            next;
        }
        # A source changed since qevl was made cannot be compared.
        if ((stat $source)[9] > $built) {
            push @stale, $source;
            next;
        }
        # Every line that is kept stands at the number it has in the source
        # file (documentation may leave empty lines and "#line" directives).
        my $text = slurp($source);
        QEV::Filter::FoldPragmas->new->apply(\$text) if $r->{path} =~ m{\AQEV(?:\.pm\z|/)};
        my @source = split /\n/, $text, -1;
        my @lines = split /\n/, $r->{content}, -1;
        shift @lines;
        my $n = 1;
        for my $line (@lines) {
            if ($line =~ /\A#line (\d+)\s*\z/) { $n = $1; next }
            my $expected = $source[$n - 1];
            $expected =~ s/ unless \$module and defined &dl_load_file;/;/
                if defined $expected and $r->{path} eq 'XSLoader.pm';
            push @shifted, "$r->{path} line $n" unless $line eq '' or defined $expected && $line eq $expected;
            $n++;
        }
    }
    is_deeply \@no_directive, [], 'each starts with "#line 1" and the path of its source file';
    is_deeply \@shifted, [], 'its code keeps the line numbers of the source';
    diag "qevl is older than these sources, not compared (rebuild it): @stale" if @stale;

    my @other = grep { record_kind($_->{path}) eq 'source' and $_->{path} !~ /\.(?:pm|ix|al)\z/i } @records;
    ok scalar(@other), 'other Perl files (' . join(', ', map { $_->{path} } @other) . ')';
    is_deeply [map { $_->{path} } grep { !host_has($_->{path}, $_->{content}) } @other],
        [], 'are stored as they are';
};

subtest 'XSLoader.pm carries its patch' => sub {
    my $text = $record{'XSLoader.pm'}{content} // '';
    like $text, qr/^\s*goto \\&XSLoader::bootstrap_inherit;$/m, 'always hands over to DynaLoader';
    unlike $text, qr/unless \$module and defined &dl_load_file;/, 'the condition is gone';
};

subtest 'a run puts the records into the private directory' => sub {
    spew("$work/script.pl", "print qq{ran\\n};\n");
    my $r = run_cmd(command => [$QEVL, 'script.pl'], dir => $work);
    is_deeply [@$r{qw(exit out err)}], [0, "ran\n", ''], 'qevl runs a script';
    my $dir = user_dir("$work/base") . "/cache-$parts->{cache_name}";
    ok -d $dir, 'in the directory cache-<its cache name>' or return;
    # Every library is placed at the start; a Perl-source record once it is
    # first required (the runtime's own QEV.pm always is).
    my (@missing, @wrong);
    for my $rec (@records) {
        my $library = record_kind($rec->{path}) eq 'library';
        my $file = "$dir/$rec->{crc}" . ($library ? ".$dlext" : '.pm');
        my $bytes = slurp($file);
        push @missing, $rec->{path} if !defined $bytes and ($library or $rec->{path} eq 'QEV.pm');
        push @wrong, $rec->{path} if defined $bytes && $bytes ne $rec->{content};
    }
    is_deeply \@missing, [], "each library as its checksum and .$dlext, a loaded Perl-source record as its checksum and .pm";
    is_deeply \@wrong, [], 'with the record\'s content';
    my @modes = grep { (((stat "$dir/$_->{crc}.$dlext")[2] // 0) & 0111) != 0111 }
        grep { record_kind($_->{path}) eq 'library' } @records;
    is_deeply [map { $_->{path} } @modes], [], 'the libraries executable';
    my $before = listing($dir);
    $r = run_cmd(command => [$QEVL, 'script.pl'], dir => $work);
    is_deeply [@$r{qw(exit out)}], [0, "ran\n"], 'a second run';
    is listing($dir), $before, 'adds nothing';
};

done_testing;
