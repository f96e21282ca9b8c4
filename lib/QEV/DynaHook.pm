package QEV::Heavy;
# The half of QEV::Heavy that only a library loaded DynaLoader's way needs:
# the hook of DynaLoader itself (its bootstrap takes a module's library from
# the file the bootstrap wrote for a FILE record, or from an archive member
# written into the private directory). QEV::Heavy compiles it on the first
# call of one of these subs (its AUTOLOAD); they are QEV::Heavy's own and
# are called by their QEV::Heavy:: names.
use strict;
use warnings;
no warnings 'once';   # QEV:: and DynaLoader:: variables live in their own modules
use Config ();

our %FullCache;
our %FromArchive;
our $saved_bootstrap;
our $lookup_key;

my $DLEXT = $Config::Config{dlext};
my $LIBRARY_RE = qr/\.\Q$DLEXT\E(?:\.|\z)/;

my $saved_dl_findfile;   # DynaLoader's own dl_findfile

our @Shlibs;
my %preloaded;           # libraries of @Shlibs that are loaded: path => handle

# Whether the file system ignores letter case: the program's name in lower
# and upper case reports the same size as the name itself.
my $ignores_case = do {
    my $name = $0;
    my $size = (defined $name && length $name) ? -s $name : undef;
    ($size && (-s lc $name // -1) == $size && (-s uc $name // -1) == $size) ? 1 : 0;
};

# A program that loads no native library needs no DynaLoader: the hook
# waits until a native library is about to be loaded. That begins with the
# boot of DynaLoader's native part, by DynaLoader.pm at the end of its load
# or by XSLoader at the start of its own (XSLoader falls back to DynaLoader
# for modules that did not come from a real file); the hook goes in right
# after it, DynaLoader.pm loaded then if it is not yet. True when waiting;
# false when this interpreter has no native part to boot.
my $waiting;
sub _wait_for_dynaloader {
    return 1 if $waiting;
    return 0 unless defined &DynaLoader::boot_DynaLoader and !defined &DynaLoader::dl_error;
    my $boot = \&DynaLoader::boot_DynaLoader;
    no warnings 'redefine';
    *DynaLoader::boot_DynaLoader = sub {
        my @result = $boot->(@_);
        _booted();
        return @result;
    };
    return $waiting = 1;
}

# The libraries of "shlib/" members lie in the private directory, where the
# dynamic loader does not look: the search paths stay as the user set them
# (so that nothing the program starts is sent there), and a change of
# LD_LIBRARY_PATH after the start would not count anyway. So each is loaded
# as soon as it is placed, without making its symbols global: an XS library
# that names it among the libraries it needs finds it loaded already, by
# its soname. One that needs another placed library is tried again once
# more of them are loaded, and before every XS library.
sub _load_shlibs {
    my @paths = @_;
    my %known = map { ($_ => 1) } @Shlibs;
    push @Shlibs, grep { !$known{$_}++ } @paths;
    my @pending = grep { !$preloaded{$_} } @Shlibs or return;
    # The native part, booted already when XSLoader is in use, is all this needs.
    return unless defined &DynaLoader::dl_load_file or eval { require DynaLoader; defined &DynaLoader::dl_load_file };
    while (@pending) {
        my @left;
        for my $path (@pending) {
            my $handle = DynaLoader::dl_load_file($path, 0);
            if ($handle) { $preloaded{$path} = $handle } else { push @left, $path }
        }
        last if @left == @pending;
        @pending = @left;
    }
    return;
}

sub _hook_dynaloader {
    return if $saved_bootstrap;
    eval {
        # A program that narrowed @INC after its start still reaches the
        # DynaLoader of its records.
        local @INC = (@INC, \&__qev_pl::_record_hook)
            if defined &__qev_pl::_record_hook and !grep { ref and $_ == \&__qev_pl::_record_hook } @INC;
        require DynaLoader;
        DynaLoader::dl_findfile();
        1;
    } or return;
    # Loading DynaLoader.pm just now booted its native part, and the boot
    # put the hook in already.
    return if $saved_bootstrap;
    $saved_bootstrap   = \&DynaLoader::bootstrap;
    $saved_dl_findfile = \&DynaLoader::dl_findfile;
    no warnings qw(redefine prototype);
    *DynaLoader::dl_expandspec = sub { return };
    *DynaLoader::bootstrap     = \&_bootstrap;
    *DynaLoader::dl_findfile   = \&_dl_findfile;
    return;
}


sub _dl_findfile {
    if (defined $lookup_key) {
        return $FullCache{$lookup_key} if exists $FullCache{$lookup_key};
        if ($ignores_case) {
            my $wanted = lc $lookup_key;
            for my $key (keys %FullCache) {
                return $FullCache{$key} if lc $key eq $wanted;
            }
        }
    }
    return $saved_dl_findfile->(@_);
}

sub _bootstrap {
    my ($module) = @_;
    my @parts = split /::/, $module;
    my $key = 'auto/' . join('/', @parts) . "/$parts[-1].$DLEXT";
    local $lookup_key = $key;
    _preload_shlibs();

    return _boot_from_table(@_) if defined _library_of($module, $key);

    my $member = _archive_member([@QEV::QEV_INC], $key);
    if (!$member) {
        my $result = eval { local $lookup_key; $saved_bootstrap->(@_) };
        return $result if defined $result;
        $member = _archive_member([@QEV::QEV_INC_LAST], $key);
        # Nothing of the module's own: the records' library, if any, is
        # the last resort (perl's version check speaks if it does not fit).
        return _boot_from_table(@_) if !$member and defined $FullCache{$key} and length $FullCache{$key};
        return $saved_bootstrap->(@_) unless $member;
    }

    $FullCache{$key} = _dl_extract($member, $key);
    $FromArchive{$key} = 1;
    _extract_siblings($member);
    return _boot_from_table(@_);
}

sub _archive_member {
    my ($archives, $key) = @_;
    return unless exists &QEV::_find_qev_internals;    # the runtime is loaded
    my ($member) = QEV::_find_qev_internals($archives, undef, $key, 1);
    return $member;
}

# The other libraries of the member's archive directory, under their own
# names.
sub _extract_siblings {
    my ($member) = @_;
    my $zip = $QEV::LastAccessedQEV or return;
    my $name = $member->fileName;
    my ($dir) = $name =~ m{\A/?(.*)/[^/]*\z}s or return;
    for my $other ($zip->members) {
        next if $other->isDirectory || $other == $member;
        my ($base) = $other->fileName =~ m{\A/?\Q$dir\E/([^/]+)\z}s or next;
        next unless $base =~ $LIBRARY_RE;
        _dl_extract($other, undef, $base);
    }
}

# Runs DynaLoader's bootstrap so that it takes the library from the table:
# no directory of @INC may offer its own copy first.
sub _boot_from_table {
    my $relative = $lookup_key;
    local $DynaLoader::do_expand = 1;
    local @INC = grep { ref || !-f "$_/$relative" } @INC;
    return $saved_bootstrap->(@_);
}

# Writes MEMBER into the private directory (as its CRC-32 + ".so", or as
# BASE) and returns the path. A file already there with the member's size is
# used as it is; a new one appears only complete.
sub _dl_extract {
    my ($member, $key, $base) = @_;
    require QEV;

    my $temp = $ENV{QEV_TEMP};
    if (defined $temp && length $temp && -e $temp && !-d _) {
        unlink $temp;
        mkdir $temp, 0755;
    }
    my $private = defined $temp && length $temp;
    my $dir = $private ? $temp : do { require File::Spec; File::Spec->tmpdir };

    if ((QEV::_is_clean() && !defined $base) || !$private) {
        return QEV::_write_new($dir, '', ".$DLEXT", QEV::_member_bytes($member), 0755) || die "$!";
    }

    my $path = QEV::_catfile($dir, $base // sprintf('%08x.%s', $member->crc32, $DLEXT));
    my $size = -f $path && -r _ ? -s _ : undef;
    return $path if defined $size && $size == $member->uncompressedSize;
    QEV::write_whole($path, QEV::_member_bytes($member), 0755) or die "$!";
    return $path;
}

1;

__END__

=head1 NAME

QEV::DynaHook - the DynaLoader hook of QEV::Heavy, compiled on first use

=head1 DESCRIPTION

Defines in package C<QEV::Heavy> the subs that hook DynaLoader
(C<_hook_dynaloader>, the replacements of C<DynaLoader::bootstrap> and
C<DynaLoader::dl_findfile>, and the writing of an archive's library into the
private directory). L<QEV::Heavy> loads it from its AUTOLOAD when one of
them is first called; nothing else needs to load it.

=cut
