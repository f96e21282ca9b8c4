package QevlTest;
# Helpers for the tests that drive the loader programs (qevl, qevl-raw) as
# processes: each run gets an environment of its own (PATH, USER "tester",
# a TMPDIR of the test's choosing), its standard output and error are
# collected in files, and the files it leaves behind can be compared.
use strict;
use warnings;
use Exporter 'import';
use Archive::Zip qw(:ERROR_CODES);
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Find ();
use File::Spec ();
use File::Temp qw(tempdir);
use QevRun qw(start_cmd finish_cmd);
use Test::More ();
use Time::HiRes ();

our @EXPORT_OK = qw(
    $TOP $BUILD $LIB $USER product scratch
    run start finish seen write_file read_file make_zip tree entries leftovers
    install_frontend
);

our $TOP   = abs_path(dirname(__FILE__) . '/../..');
our $BUILD = $ENV{QEV_BUILD_DIR} // "$TOP/build";
our $LIB   = "$TOP/lib";
our $USER  = 'tester';    # the user name every run gets

# The path of a built product; the whole test is skipped when it is missing.
sub product {
    my ($name) = @_;
    my $path = "$BUILD/$name";
    Test::More::plan(skip_all => "$path is not built") unless -x $path;
    return $path;
}

# A fresh directory that goes away with the test (under /tmp unless DIR).
sub scratch {
    my ($dir) = @_;
    return tempdir('qevl-t-XXXXXX', DIR => $dir // File::Spec->tmpdir, CLEANUP => 1);
}

sub read_file {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or die "$path: $!";
    local $/;
    return scalar <$fh>;
}

sub write_file {
    my ($path, $bytes, $mode) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
    chmod $mode, $path if defined $mode;
    return $path;
}

# A zip at $path from name => content pairs (content undef: a directory).
sub make_zip {
    my ($path, @pairs) = @_;
    my $zip = Archive::Zip->new;
    while (my ($name, $content) = splice @pairs, 0, 2) {
        if (defined $content) {
            my $member = $zip->addString($content, $name);
            $member->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
            $member->unixFileAttributes(0644);
        } else {
            $zip->addDirectory($name);
        }
    }
    $zip->writeToFileNamed($path) == AZ_OK or die "cannot write $path";
    return $path;
}

# Starts a command (QevRun's start_cmd) in an environment of its own: PATH,
# USER "tester" and, with tmp, TMPDIR, plus env (an undef value removes a
# variable); the working directory is dir, else tmp, else "/". The other
# options (command, argv0, group, gate, ...) are start_cmd's. The result of
# finish() has QevRun's shape.
sub start {
    my (%o) = @_;
    my %env = (PATH => $ENV{PATH} // '/usr/bin:/bin', USER => $USER,
               (defined $o{tmp} ? (TMPDIR => $o{tmp}) : ()), %{ $o{env} // {} });
    delete @env{ grep { !defined $env{$_} } keys %env };
    my $dir = $o{dir} // $o{tmp} // '/';
    delete @o{qw(tmp env dir)};
    return start_cmd(%o, env_only => 1, env => \%env, dir => $dir);
}

sub finish { return finish_cmd(@_) }

sub run { return finish(start(@_)) }

# The values of the "NAME=<value>" lines of an output, in order.
sub seen {
    my ($out, $name) = @_;
    return [ $out =~ /^\Q$name\E=<(.*)>$/mg ];
}

# The names in a directory (sorted, joined by blanks), or undef when it
# cannot be read.
sub entries {
    my ($dir) = @_;
    opendir(my $dh, $dir) or return undef;
    return join ' ', sort grep { !/\A\.\.?\z/ } readdir $dh;
}

# Everything below $dir: relative name => "type size mtime inode" (mtime
# with its fraction, so a rewrite within the same second shows).
sub tree {
    my ($dir) = @_;
    my %tree;
    File::Find::find({ no_chdir => 1, wanted => sub {
        my @st = Time::HiRes::lstat($_) or return;
        my $type = -l _ ? 'l' : -d _ ? 'd' : 'f';
        (my $name = $_) =~ s{\A\Q$dir\E/?}{};
        $tree{$name} = join ' ', $type, ($type eq 'd' ? 0 : $st[7]), $st[9], $st[1];
    } }, $dir);
    return \%tree;
}

# Names below $dir that a start writes only for a moment: temporary files
# and directories, and the unpacking lock.
sub leftovers {
    my ($dir) = @_;
    my $tree = tree($dir);
    return [ sort grep { m{(?:\A|/)(?:\..*|.*\.tmp-.*|inc(?:-[0-9a-f]+)?\.lock)\z} } keys %$tree ];
}

# The interpreter front-end started without its launcher: a fresh directory
# holding it (as "fe") and the two libraries under the names it asks for.
# Returns the front-end's path; skips the test when it is not built. The
# product is the real front-end unless named (qev_frontend_probe).
sub install_frontend {
    my ($product) = @_;
    my $fe = product($product // 'qev_frontend');
    my $list = "$BUILD/runtime-libs.txt";
    Test::More::plan(skip_all => "$list is missing (configure the build)") unless -r $list;
    my $dir = scratch();
    copy($fe, "$dir/fe") or die "copy $fe: $!";
    chmod 0755, "$dir/fe";
    open(my $fh, '<', $list) or die "$list: $!";
    while (my $line = <$fh>) {
        chomp $line;
        my ($name, $file) = split /\t/, $line, 2;
        copy($file, "$dir/$name") or die "copy $file: $!";
    }
    return "$dir/fe";
}

1;
