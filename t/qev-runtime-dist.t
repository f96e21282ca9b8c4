#!/usr/bin/perl
# QEV::Dist: blib_to_qev packs a blib/ tree into a .qev archive; the other
# dist commands refuse.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Cwd qw(getcwd);
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use QEV::Dist;

sub spew {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

# Runs $code in $dir with standard output captured: (result, output, error).
sub in_dir {
    my ($dir, $code) = @_;
    my $back = getcwd();
    chdir $dir or die "$dir: $!";
    my $output = '';
    my $result = do {
        open(my $capture, '>', \$output) or die $!;
        my $old = select $capture;
        my $r = eval { $code->() };
        select $old;
        $r;
    };
    my $error = $@;
    chdir $back;
    return ($result, $output, $error);
}

sub project {
    my (%files) = @_;
    my $dir = tempdir(CLEANUP => 1);
    for my $name (keys %files) {
        (my $parent = "$dir/$name") =~ s{/[^/]*\z}{};
        make_path($parent);
        spew("$dir/$name", $files{$name});
    }
    return $dir;
}

my %BLIB = (
    'blib/lib/My/App.pm'                => "package My::App; 1;\n",
    'blib/lib/My/App/Util.pm'           => "package My::App::Util; 1;\n",
    'blib/lib/.exists'                  => '',
    'blib/arch/auto/My/App/App.so'      => "\x7fELF library",
    'blib/arch/auto/My/App/App.bs'      => '',
    'blib/arch/My/App.pm'               => "# arch copy, not taken\n",
    'blib/script/myapp'                 => "print qq{myapp\\n};\n",
    'blib/man3/My::App.3pm'             => 'manual',
);

subtest 'blib_to_qev: the archive layout' => sub {
    my $dir = project(%BLIB, 'MYMETA.yml' => "---\nabstract: x\nname: My-App\nversion: 1\n");
    my ($result, $output, $error) = in_dir($dir, sub { QEV::Dist::blib_to_qev() });
    is $error, '', 'no error';
    is $result, 'My-App.qev', 'without a name: the dist name from MYMETA.yml';
    is $output, qq{Written as "My-App.qev"\n}, 'reported';

    my $zip = Archive::Zip->new("$dir/My-App.qev") or die 'unreadable archive';
    my @members = $zip->members;
    my @files = qw(MANIFEST META.yml lib/My/App.pm lib/My/App/Util.pm
                   lib/auto/My/App/App.bs lib/auto/My/App/App.so script/myapp);
    is_deeply [map { $_->fileName } @members], ['lib/', 'script/', @files], 'members in archive order';
    is_deeply [map { $_->fileName } grep { $_->compressionMethod == COMPRESSION_STORED } @members],
        ['lib/', 'script/', 'lib/auto/My/App/App.bs'], 'stored: directories and empty files; the rest deflated';
    is $zip->contents('lib/My/App.pm'), "package My::App; 1;\n", 'blib/lib wins over blib/arch';
    is $zip->contents('lib/auto/My/App/App.so'), "\x7fELF library", 'blib/arch under lib/';
    is_deeply [map { $_->fileAttributeFormat } @members], [(FA_UNIX) x @members], 'made on a Unix host';

    my @manifest = split /\n/, $zip->contents('MANIFEST'), -1;
    like $manifest[0], qr/\A    <!-- .* -->\z/, 'MANIFEST: an HTML comment first, indented by four blanks';
    is_deeply [@manifest[1 .. $#manifest - 1]], \@files, 'then every file member';
    like $manifest[-1], qr/\A    # <html>.*My\/App\/Util\.pm.*<\/html>\z/, 'then a one-line page, no line end';

    my $meta = $zip->contents('META.yml');
    like $meta, qr/^dist_name: My-App\.qev$/m, 'META.yml: dist_name';
    like $meta, qr/^distribution_type: qev$/m, 'distribution_type';
    like $meta, qr/^qev:\n  clean: 0\n  signature: ''\n  verbatim: 0\n  version: 1\.005\n\z/m, 'the qev: section';
};

subtest 'blib_to_qev: names' => sub {
    my @cases = (
        ['a name without ".qev"', {}, ['out'], 'out.qev'],
        ['a name with it', {}, ['Out.QEV'], 'Out.QEV'],
        ['a name with ".qev" inside, not at its end', {}, ['My.qevlib'], 'My.qevlib.qev'],
        ['no name, META.yml', { 'META.yml' => "name: 'From-Meta'\n" }, [], 'From-Meta.qev'],
        ['no name, no meta file: the directory\'s name', {}, [], undef],
    );
    for my $case (@cases) {
        my ($name, $extra, $args, $expected) = @$case;
        my $dir = project(%BLIB, %$extra);
        $expected //= ($dir =~ m{([^/]+)\z})[0] . '.qev';
        my ($result, undef, $error) = in_dir($dir, sub { QEV::Dist::blib_to_qev(@$args) });
        is $result, $expected, $name;
        ok -f "$dir/$expected", '... written';
    }
};

subtest 'blib_to_qev: no blib directory' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my (undef, undef, $error) = in_dir($dir, sub { QEV::Dist::blib_to_qev() });
    is $error, sprintf($QEV::Dist::NO_BLIB, $dir), 'dies naming the directory';
};

subtest 'the other dist commands are not supported' => sub {
    for my $function (qw(install_qev uninstall_qev sign_qev verify_qev)) {
        no strict 'refs';
        is eval { &{"QEV::Dist::$function"}('x.qev'); 1 }, undef, "$function fails";
        is $@, "QEV::Dist::$function: not supported (the only dist command here is blib_to_qev, option -p)\n",
            '... naming itself';
    }
};

done_testing;
