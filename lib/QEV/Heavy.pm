package QEV::Heavy;
# The shared-library hook: DynaLoader takes an XS module's library from the
# file the bootstrap wrote for a FILE record, or from an archive member
# written into the private directory.
#
# Loaded before any XS module can find its library: no compile-time use of
# a module with a native part.
use strict;
use warnings;
no warnings 'once';   # QEV:: and DynaLoader:: variables live in their own modules

our $VERSION = '0.12';

our %FullCache;     # archive library name => written file (and back)
our %ModuleCache;   # FILE-record path => { buf, crc, name } (bootstrap's)

# The extension of native libraries: the front-end knows it (Config is then
# not compiled for a program that loads its native modules by XSLoader).
my $DLEXT = defined &Internals::QEV::config ? Internals::QEV::config('dlext')
          : do { require Config; $Config::Config{dlext} };

our $saved_bootstrap;   # DynaLoader's own bootstrap, once it is hooked
our $lookup_key;        # library name being loaded

our @Shlibs;        # libraries placed from "shlib/" members, in placing order

sub _init_dynaloader {
    return if $saved_bootstrap;
    local $!;    # the program sees $! as its own code left it
    return if !$INC{'DynaLoader.pm'} and _wait_for_dynaloader();
    _hook_dynaloader();
    return;
}

# DynaLoader's native part has just been booted. By DynaLoader.pm, which is
# loading: the hook goes in. By XSLoader: its load takes the library of a
# record itself, and DynaLoader (with DynaLoader.pm, vars and Config
# compiled for it) is hooked only when XSLoader hands a module over to it.
sub _booted {
    local $!;
    return _hook_dynaloader() if $INC{'DynaLoader.pm'} or !defined &XSLoader::load;
    _hook_xsloader();
    return;
}

# XSLoader loads the library that lies beside the module's own file; a
# module served from a record has none there (its file name is not a real
# path), and XSLoader would hand it over to DynaLoader. The library of a
# record, placed in the private directory, is loaded here the way XSLoader
# loads one it finds; any other module goes XSLoader's own way, DynaLoader
# hooked first.
my $saved_xsloader_load;
sub _hook_xsloader {
    return if $saved_xsloader_load or !defined &XSLoader::load;
    $saved_xsloader_load = \&XSLoader::load;
    no warnings 'redefine';
    *XSLoader::load = \&_xsloader_load;
    return;
}

# True while XSLoader takes the records' libraries and DynaLoader is not
# hooked yet (a DynaLoader.pm loaded now needs the hook after its code).
sub _dynaloader_waits {
    return $saved_xsloader_load && !$saved_bootstrap ? 1 : 0;
}

# The library that %FullCache holds for MODULE under KEY, when it is the
# module's own: a library of the records serves only a module whose file
# came from the records too (or that has no file). A module of the
# program's archive may be another version than the runtime's record of it,
# and takes the library that its archive carries.
our %FromArchive;   # keys of %FullCache written from an archive member
sub _library_of {
    my ($module, $key) = @_;
    my $file = $FullCache{$key};
    return undef if !defined $file or !length $file;
    return $file if $FromArchive{$key};
    my $from = $INC{join('/', split /::/, $module) . '.pm'};
    return undef if defined $from and !ref $from and index($from, '/loader/') != 0
        and !_archive_has($key, $file);
    return $file;
}

# True when the program's archive carries the library KEY with the bytes of
# the record's copy FILE (named by their checksum), as the executables that
# qevc writes do: the copy serves then, without a search.
sub _archive_has {
    my ($key, $file) = @_;
    my ($crc) = $file =~ m{/([0-9a-f]{8})\.[^/]*\z} or return 0;
    return 0 if !defined &QEV::_first_member;
    for my $name (@QEV::QEV_INC) {
        my $member = QEV::_first_member($QEV::LibCache{$name}, "lib/$key") or next;
        return sprintf('%08x', $member->crc32) eq $crc;
    }
    return 0;
}

sub _xsloader_load {
    my $module = @_ ? $_[0] : caller;
    my @parts = split /::/, $module;
    my $file = _library_of($module, 'auto/' . join('/', @parts) . "/$parts[-1].$DLEXT");
    if (!defined $file or defined &{"${module}::bootstrap"} or !-f $file) {
        _hook_dynaloader();
        goto &$saved_xsloader_load;
    }
    _preload_shlibs();
    $_[0] = $module unless @_;
    (my $bootname = "boot_$module") =~ s/\W/_/g;
    @DynaLoader::dl_require_symbols = ($bootname);
    my $libref = DynaLoader::dl_load_file($file, 0) or do {
        require Carp;
        Carp::croak("Can't load '$file' for module $module: " . DynaLoader::dl_error());
    };
    push @DynaLoader::dl_librefs, $libref;
    my $symbol = DynaLoader::dl_find_symbol($libref, $bootname) or do {
        require Carp;
        Carp::croak("Can't find '$bootname' symbol in $file\n");
    };
    push @DynaLoader::dl_modules, $module;
    my $xs = DynaLoader::dl_install_xsub("${module}::bootstrap", $symbol, $file);
    push @DynaLoader::dl_shared_objects, $file;
    return &$xs(@_);
}

# Loads the libraries of "shlib/" members (PATHS newly placed) before an
# XS library: nothing to do, and nothing compiled, when there are none (see
# _load_shlibs).
sub _preload_shlibs {
    return if !@_ && !@Shlibs;
    goto &_load_shlibs;
}

# The DynaLoader hook itself (_hook_dynaloader, and the bootstrap and
# dl_findfile that it puts in) is in QEV/DynaHook.pm, compiled on the first
# call of one of its subs: a program whose native libraries all go through
# XSLoader never needs it. It is looked for through the records too, and
# beside this file, for a program that narrowed @INC.
our $AUTOLOAD;
my $OWN_DIR = __FILE__ =~ m{\A(.+)/QEV/Heavy\.pm\z}s ? $1 : undef;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    if (!$INC{'QEV/DynaHook.pm'}) {
        local $!;
        local @INC = (@INC, (defined &__qev_pl::_record_hook ? \&__qev_pl::_record_hook : ()),
            defined $OWN_DIR ? $OWN_DIR : ());
        require QEV::DynaHook;
    }
    no strict 'refs';
    goto &$name if defined &$name;
    my (undef, $file, $line) = caller;
    die "Undefined subroutine &$name called at $file line $line.\n";
}

1;

__END__

=head1 NAME

QEV::Heavy - XS libraries loaded from FILE records and zip archives

=head1 DESCRIPTION

C<QEV::Heavy::_init_dynaloader> replaces C<DynaLoader::bootstrap>,
C<DynaLoader::dl_findfile> and C<DynaLoader::dl_expandspec> (once; further
calls change nothing): at once when DynaLoader is loaded, else as soon as
it is. A module's library, named "auto/<path>/<name>.so",
is taken from C<%QEV::Heavy::FullCache>, or else found in an archive of
C<QEV>, written into the private directory as its CRC-32 plus ".so" and
loaded from there.

A library that XSLoader loads from a record is loaded here without
DynaLoader.pm. The hook of DynaLoader itself is compiled from
L<QEV::DynaHook> the first time a module goes DynaLoader's way.

=cut
