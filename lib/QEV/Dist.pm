package QEV::Dist;
# The dist commands of the packer options: packing a blib/ tree into a .qev
# archive. Installing, uninstalling, signing and verifying archives are not
# part of this system; those commands refuse.
use strict;
use warnings;

our $VERSION = '1.005';

our $NOT_SUPPORTED = "QEV::Dist::%s: not supported (the only dist command here is blib_to_qev, option -p)\n";
our $NO_BLIB       = "QEV::Dist::blib_to_qev: no blib directory in %s\n";
our $WRITE_FAILED  = "QEV::Dist::blib_to_qev: cannot write %s\n";
our $WRITTEN       = "Written as \"%s\"\n";

# blib subdirectory => archive prefix, in archive order.
my @BLIB_PARTS = (['blib/lib', 'lib'], ['blib/arch', 'lib'], ['blib/script', 'script']);

sub install_qev   { _refuse('install_qev') }
sub uninstall_qev { _refuse('uninstall_qev') }
sub sign_qev      { _refuse('sign_qev') }
sub verify_qev    { _refuse('verify_qev') }

sub _refuse { die sprintf($NOT_SUPPORTED, $_[0]) }

# Packs ./blib into NAME (".qev" added unless it ends so), or without NAME
# into "<dist name>.qev". Returns the archive's name.
sub blib_to_qev {
    my ($name) = @_;
    require Cwd;
    die sprintf($NO_BLIB, Cwd::getcwd()) unless -d 'blib';

    my $dist = _dist_name();
    my $out = defined $name && length $name ? $name : $dist;
    $out .= '.qev' unless $out =~ /\.qev\z/i;
    (my $dist_name = $out) =~ s{\A.*/}{}s;

    require Archive::Zip;
    my $zip = Archive::Zip->new;
    my @files = _blib_files();

    $zip->addDirectory($_) for 'lib/', 'script/';
    my @names = ('MANIFEST', 'META.yml', map { $_->[1] } @files);
    _add_text($zip, 'MANIFEST', _manifest($dist_name, @names));
    _add_text($zip, 'META.yml', _meta_yml($dist_name));
    for my $file (@files) {
        my ($path, $member_name) = @$file;
        my $member = $zip->addFile($path, $member_name) or die sprintf($WRITE_FAILED, $out);
        _compress($member);
    }

    my $status = eval { $zip->writeToFileNamed($out) };
    die sprintf($WRITE_FAILED, $out) unless defined $status && $status == Archive::Zip::AZ_OK();
    print sprintf($WRITTEN, $out);
    return $out;
}

# [path, member name] of every file under blib/lib, blib/arch and
# blib/script; a name met twice is taken from the first place.
sub _blib_files {
    require File::Find;
    my (@files, %seen);
    for my $part (@BLIB_PARTS) {
        my ($dir, $prefix) = @$part;
        next unless -d $dir;
        my @found;
        File::Find::find({ no_chdir => 1, wanted => sub {
            return unless -f $_;
            (my $relative = $File::Find::name) =~ s{\A\Q$dir\E/}{};
            return if $relative =~ m{(?:\A|/)\.exists\z};
            push @found, $relative;
        } }, $dir);
        for my $relative (sort @found) {
            my $member_name = "$prefix/$relative";
            next if $seen{$member_name}++;
            push @files, ["$dir/$relative", $member_name];
        }
    }
    return @files;
}

# The distribution's name: "name:" of MYMETA.yml or META.yml, else the
# current directory's name.
sub _dist_name {
    for my $meta ('MYMETA.yml', 'META.yml') {
        open(my $fh, '<', $meta) or next;
        while (my $line = <$fh>) {
            return $1 if $line =~ /\Aname:\s*['"]?([^'"\s]+)/;
        }
    }
    require Cwd;
    my $cwd = Cwd::getcwd() // '.';
    my ($base) = $cwd =~ m{([^/]+)/*\z};
    return $base // 'blib';
}

sub _add_text {
    my ($zip, $name, $text) = @_;
    my $member = $zip->addString($text, $name);
    $member->unixFileAttributes(0644);
    _compress($member);
}

# Deflated, except empty files (directories are stored anyway).
sub _compress {
    my ($member) = @_;
    $member->desiredCompressionMethod($member->uncompressedSize
        ? Archive::Zip::COMPRESSION_DEFLATED()
        : Archive::Zip::COMPRESSION_STORED());
}

sub _manifest {
    my ($dist_name, @names) = @_;
    my $list = join ',', map { "'" . _js_quote($_) . "'" } @names;
    return "    <!-- This list opens inside $dist_name, in a browser that follows archive"
        . " (jar:) links, as a page of links to its members. -->\n"
        . join('', map {"$_\n"} @names)
        . "    # <html><body><script>var m=[$list];for(var i=0;i<m.length;i++)"
        . "document.write('<a href=\"'+m[i]+'\">'+m[i]+'</a><br>');</script></body></html>";
}

sub _js_quote {
    my ($text) = @_;
    $text =~ s/([\\'"<>&])/sprintf('\\x%02x', ord $1)/ge;
    return $text;
}

sub _meta_yml {
    my ($dist_name) = @_;
    return join '', map {"$_\n"}
        'build_requires: {}',
        'conflicts: {}',
        "dist_name: $dist_name",
        'distribution_type: qev',
        'dynamic_config: 0',
        "generated_by: 'QEV::Dist version $VERSION'",
        'license: unknown',
        'qev:',
        '  clean: 0',
        "  signature: ''",
        '  verbatim: 0',
        "  version: $VERSION";
}

1;

__END__

=head1 NAME

QEV::Dist - the dist commands of the packer options

=head1 SYNOPSIS

    qevl --qev-options -p              # ./blib => <dist name>.qev
    qevl --qev-options -p My-App       # ./blib => My-App.qev

=head1 DESCRIPTION

=over

=item blib_to_qev([NAME])

Packs the C<blib/> tree of the current directory (as C<make> leaves it) into
a zip archive with the layout a packed program runs: the files of
F<blib/lib> and F<blib/arch> as "lib/..." members (a path in both is taken
from F<blib/lib>), those of F<blib/script> as "script/..." members, the
directory entries "lib/" and "script/", a F<MANIFEST> and a F<META.yml>
whose "qev:" section holds C<clean: 0>. Files are deflated, directories
and empty files stored; MakeMaker's F<.exists> markers are left out.

NAME is the archive to write; ".qev" is appended unless it already ends so.
Without NAME the archive is "<dist name>.qev" in the current directory,
where the dist name is the C<name:> of F<MYMETA.yml> or F<META.yml>, else
the current directory's own name. Prints C<Written as "NAME"> and returns
the archive's name; dies when there is no F<blib> directory or the archive
cannot be written.

A script member is run by naming it after the archive:
C<qevl My-App.qev myscript ARGS>.

=item install_qev, uninstall_qev, sign_qev, verify_qev

Not supported: each dies with "QEV::Dist::<function>: not supported ...",
so the dist command ends with a failure status.

=back

=cut
