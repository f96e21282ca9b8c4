#!/usr/bin/perl
# QEV::Heavy: an XS module whose library exists only in an archive is
# written into the private directory and loaded from there; libraries
# already written (FullCache) are loaded without any search.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Config;
use Cwd qw(abs_path);
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use QevRun qw(run_cmd);

my $LIB = abs_path("$FindBin::Bin/../lib");

# Digest::MD5: an XS module that none of the modules loaded before it here
# needs, with its library beside the host's copy of the module.
my ($MD5_PM) = grep { -f } map { "$_/Digest/MD5.pm" } @INC;
my ($MD5_SO) = grep { -f } map { "$_/auto/Digest/MD5/MD5.$Config{dlext}" } @INC;
plan skip_all => 'Digest::MD5 with its shared library is not installed' unless $MD5_PM && $MD5_SO;
my $KEY = "auto/Digest/MD5/MD5.$Config{dlext}";

sub slurp {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    return scalar <$fh>;
}

# Runs the host perl on $code with -I lib, in an environment without any
# QEV_ or T_ variable plus %$env.
sub run_perl {
    my (%opt) = @_;
    my %env = ((map { ($_ => undef) } grep { /\A(?:QEV_|T_)/ } keys %ENV), %{ $opt{env} // {} });
    return run_cmd(command => [$^X, "-I$LIB", '-e', $opt{code}], env => \%env);
}

# The archive: Digest/MD5.pm, its library under lib/auto/, and a second
# library of the same directory.
my $root = tempdir(CLEANUP => 1);
my $ARCHIVE = "$root/xs.qev";
{
    my $zip = Archive::Zip->new;
    $zip->addFile($MD5_PM, 'lib/Digest/MD5.pm');
    $zip->addFile($MD5_SO, "lib/$KEY");
    $zip->addString('companion', "lib/auto/Digest/MD5/libcompanion.$Config{dlext}.1");
    $_->desiredCompressionMethod(COMPRESSION_DEFLATED) for $zip->members;
    $zip->writeToFileNamed($ARCHIVE) == AZ_OK or die "cannot write $ARCHIVE";
}
my $CRC_NAME = sprintf('%08x', Archive::Zip->new($ARCHIVE)->memberNamed("lib/$KEY")->crc32)
    . ".$Config{dlext}";
my $SO_SIZE = -s $MD5_SO;

# Loads Digest::MD5 with the hook installed (three times) and reports where
# its library came from. T_LIMIT_INC leaves only the archive hook in @INC.
my $CHILD = <<'EOF';
use strict; use warnings;
use QEV (); use QEV::Heavy (); use Archive::Zip (); use Digest::base (); use XSLoader ();
use Exporter (); use File::Spec (); use Fcntl (); use Carp (); use IO::Handle ();
QEV::Heavy::_init_dynaloader() for 1 .. 3;
print "hooked\n" if \&DynaLoader::bootstrap == \&QEV::Heavy::_bootstrap
    && \&DynaLoader::dl_findfile == \&QEV::Heavy::_dl_findfile
    && !defined DynaLoader::dl_expandspec('x');
if (my $qev = $ENV{T_ARCHIVE}) {
    my $zip = Archive::Zip->new($qev) or die "cannot read $qev";
    push @QEV::LibCache, $zip;
    $QEV::LibCache{$qev} = $zip;
    @QEV::QEV_INC = ($qev);
}
$QEV::Heavy::FullCache{$ENV{T_KEY}} = $ENV{T_FULLCACHE} if $ENV{T_FULLCACHE};
if ($ENV{T_LIMIT_INC}) { @INC = (\&QEV::find_qev) } else { unshift @INC, \&QEV::find_qev }
# As the bootstrap's hook of the module records serves a module.
unshift @INC, sub {
    my (undef, $file) = @_;
    return if $file ne 'Digest/MD5.pm';
    $INC{$file} = "/loader/record/$file";
    open(my $fh, '<', $ENV{T_RECORD_PM}) or die "$ENV{T_RECORD_PM}: $!";
    return $fh;
} if $ENV{T_RECORD_PM};
my $module = $ENV{T_MODULE} // 'Digest::MD5';
if ($ENV{T_MODULE}) {
    eval { DynaLoader::bootstrap_inherit($module); 1 } or print "error: $@";
} else {
    require Digest::MD5;
    print 'md5 ', Digest::MD5::md5_hex('abc'), "\n";
}
my ($i) = grep { $DynaLoader::dl_modules[$_] eq $module } 0 .. $#DynaLoader::dl_modules;
print "loaded $DynaLoader::dl_shared_objects[$i]\n" if defined $i;
print "table $QEV::Heavy::FullCache{$ENV{T_KEY}}\n" if $QEV::Heavy::FullCache{$ENV{T_KEY}};
EOF

my $MD5_ABC = '900150983cd24fb0d6963f7d28e17f72';

sub load_md5 {
    my (%env) = @_;
    return run_perl(code => $CHILD, env => { T_KEY => $KEY, %env });
}

sub private_dir {
    my $dir = tempdir(CLEANUP => 1);
    chmod 0700, $dir;
    return $dir;
}

subtest 'a library only in the archive: written as CRC + ".so", loaded from there, reused' => sub {
    my $temp = private_dir();
    my %env = (QEV_TEMP => $temp, T_ARCHIVE => $ARCHIVE, T_LIMIT_INC => 1);
    my $r = load_md5(%env);
    my $lib = "$temp/$CRC_NAME";
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $lib\ntable $lib\n",
        'installed once, the module works, its library is the copy in the private directory';
    is $r->{err}, '', 'nothing on standard error';
    is slurp($lib), slurp($MD5_SO), 'the copy holds the member';
    ok -x $lib, 'mode 0755';
    is slurp("$temp/libcompanion.$Config{dlext}.1"), 'companion', 'the directory\'s other library by its own name';
    is_deeply [map { s{.*/}{}r } glob("$temp/.*")], ['.', '..'], 'no temporary file left';

    my @before = (stat $lib)[1, 9];
    $r = load_md5(%env);
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $lib\ntable $lib\n", 'second run';
    is_deeply [(stat $lib)[1, 9]], \@before, '... reuses the file of the right size';

    truncate $lib, 100 or die $!;
    $r = load_md5(%env);
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $lib\ntable $lib\n", 'a file of another size';
    is -s $lib, $SO_SIZE, '... is written again';
};

subtest 'the archive copy wins over a library in the host\'s @INC directories' => sub {
    my $temp = private_dir();
    my $r = load_md5(QEV_TEMP => $temp, T_ARCHIVE => $ARCHIVE);
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $temp/$CRC_NAME\ntable $temp/$CRC_NAME\n",
        'loaded from the private directory';
};

subtest 'clean mode: a uniquely named copy' => sub {
    my $temp = private_dir();
    my $r = load_md5(QEV_TEMP => $temp, QEV_CLEAN => 1, T_ARCHIVE => $ARCHIVE, T_LIMIT_INC => 1);
    my ($loaded) = $r->{out} =~ /^loaded (.*)$/m;
    like $loaded, qr{\A\Q$temp\E/[A-Za-z0-9_]{10}\.\Q$Config{dlext}\E\z}, 'a fresh name in the private directory';
    ok !-e "$temp/$CRC_NAME", 'no CRC-named copy';
    like $r->{out}, qr/^md5 $MD5_ABC$/m, 'the module works';
};

subtest 'a library in FullCache is loaded from its file without any search, for a module of the records' => sub {
    my $temp = private_dir();
    my $written = "$temp/0badc0de.$Config{dlext}";
    copy($MD5_SO, $written) or die $!;
    my $r = load_md5(QEV_TEMP => $temp, T_FULLCACHE => $written, T_ARCHIVE => $ARCHIVE, T_RECORD_PM => $MD5_PM);
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $written\ntable $written\n",
        'the table\'s file, not the host\'s';
    ok !-e "$temp/$CRC_NAME", 'the archive\'s library is not written';
};

# The archive may carry another version of a module than the records: its
# module file and its library go together.
subtest 'a module of the archive takes the archive\'s library, not the records\' one in FullCache' => sub {
    my $temp = private_dir();
    my $written = "$temp/0badc0de.$Config{dlext}";
    copy($MD5_SO, $written) or die $!;
    my $r = load_md5(QEV_TEMP => $temp, T_FULLCACHE => $written, T_ARCHIVE => $ARCHIVE);
    is $r->{out}, "hooked\nmd5 $MD5_ABC\nloaded $temp/$CRC_NAME\ntable $temp/$CRC_NAME\n",
        'the archive\'s library, written and loaded';
};

subtest 'a library in no archive and nowhere else: DynaLoader\'s own error' => sub {
    my $temp = private_dir();
    my $r = run_perl(code => $CHILD, env => { QEV_TEMP => $temp, T_ARCHIVE => $ARCHIVE, T_MODULE => 'QevNo::Such' });
    like $r->{out}, qr/^error: Can't locate loadable object for module QevNo::Such in \@INC/m, 'the error';
};

subtest 'a private directory path that is a file is replaced by a directory' => sub {
    my $root = tempdir(CLEANUP => 1);
    my $temp = "$root/private";
    open(my $fh, '>', $temp) or die $!;
    close $fh;
    my $r = load_md5(QEV_TEMP => $temp, T_ARCHIVE => $ARCHIVE, T_MODULE => 'Digest::MD5');
    ok -d $temp, 'a directory now';
    like $r->{out}, qr/^loaded \Q$temp\/$CRC_NAME\E$/m, 'the library written into it';
};

done_testing;
