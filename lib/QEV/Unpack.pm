package QEV;
# The half of QEV that a warm start does not need: unpacking an archive into
# its extraction directory under a lock, and writing files whole into the
# private directory. QEV compiles it on the first call of one of these subs
# (its AUTOLOAD), the way Exporter hands over to Exporter::Heavy; the subs
# are QEV's own and are called by their QEV:: names.
use strict;
use warnings;
use Config ();

# How long a start waits for another one's "inc-<key>.lock" before it unpacks
# without it (QEV's own variables, also set before this file is compiled).
our $LockTries;
our $LockWait;
our %MSG;
my $RANDOM_CHARS = join '', 'A' .. 'Z', 'a' .. 'z', '0' .. '9', '_';

my $DLEXT      = $Config::Config{dlext};
my $LIBRARY_RE = qr/\.\Q$DLEXT\E(?:\.|\z)/;

# Unpacks ZIP into its extraction directory INC (in the private directory
# DIR) under the lock "INC.lock", unless another start finishes it first
# (FORCE: unpack even when INC is there).
sub _unpack_locked {
    my ($zip, $dir, $inc, $force, $data_only) = @_;
    my $lock = "$inc.lock";
    my $held;
    for my $try (1 .. $LockTries) {
        last if $held = mkdir $lock, 0755;
        next if _break_stale_lock($lock);
        select(undef, undef, undef, $LockWait);
        last if -d $inc && !$force;    # the holder has finished
    }
    # The holder leaves its process id in the lock, so that a start
    # killed while unpacking does not hold up the next ones.
    if ($held and open my $mark, '>', "$lock/$$") {
        close $mark;
    }
    # Unpack unless another start finished while this one waited; the
    # lock goes once the unpacking is over (also a stale one).
    if (!-d $inc || $force) {
        my $ok = eval { _unpack_into($zip, $dir, $inc, $data_only); 1 };
        my $error = $@;
        unlink "$lock/$$";
        rmdir $lock;
        die $error unless $ok;
    } elsif ($held) {
        # Another start finished the unpacking just before this one
        # took the lock.
        unlink "$lock/$$";
        rmdir $lock;
    }
}

# Removes a lock whose holder has ended without removing it (a start
# killed while unpacking). True when it did.
sub _break_stale_lock {
    my ($lock) = @_;
    opendir(my $dh, $lock) or return 0;
    my @holders = grep { /\A[0-9]+\z/ } readdir $dh;
    closedir $dh;
    return 0 unless @holders;
    for my $pid (@holders) {
        return 0 if kill(0, $pid) or _error_is('EPERM');
    }
    unlink "$lock/$_" for @holders;
    return rmdir $lock;
}

# The reader of archive NAME (or NAME.qev) for unpacking; dies when it
# cannot be opened or is not a zip archive.
sub _zip_to_unpack {
    my ($name) = @_;
    my $path = (!-f $name && -f "$name.qev") ? "$name.qev" : $name;
    open(my $probe, '<', $path) or die sprintf($MSG{cannot_find}, $name, $!);
    close $probe;
    require QEV::Archive;
    my ($reader, $error) = QEV::Archive->read_file($path);
    return $reader || die sprintf($MSG{read_error}, $name, $error);
}

sub _unpack_into {
    my ($zip, $dir, $inc, $data_only) = @_;
    # A first unpacking fills a directory of its own and renames it into
    # place; when another start got there first, ours is discarded.
    my $target = (-d $inc) ? $inc : _make_unique_dir($dir, '.inc-');
    my $ok = eval {
        _unpack_member($_, $target, $data_only) for $zip->members;
        1;
    };
    my $error = $@;
    _remove_tree($target) if $target ne $inc && (!$ok || !rename($target, $inc));
    die $error unless $ok;
}

sub _unpack_member {
    my ($member, $target, $data_only) = @_;
    (my $name = $member->fileName) =~ s{\A/}{};
    return if $data_only && ($name !~ m{\Alib/.*[^/]\z}s || $name =~ /\.(?:pm|pl|ix|al)\z/i);
    my @parts = split m{/}, $name, -1;
    if ($name =~ m{\A/} || grep { $_ eq '..' } @parts) {
        warn sprintf($MSG{unsafe_member}, $member->fileName);
        return;
    }
    @parts = grep { length && $_ ne '.' } @parts;
    return unless @parts;
    if ($member->isDirectory) {
        _make_path($target, @parts);
        return;
    }
    my $leaf = $parts[-1];
    return if lc($leaf) =~ $LIBRARY_RE && $name !~ m{\Alib/auto/share/(?:dist|module)/};
    my $file = join '/', $target, @parts;
    return if -e $file && !-w _;
    _make_path($target, @parts[0 .. $#parts - 1]);
    my $mode = ($member->unixFileAttributes & 0777) | 0600;
    write_whole($file, _member_bytes($member), $mode) or die "$!";
    my $mtime = $member->lastModTime;
    utime $mtime, $mtime, $file if $mtime;
}

sub _make_path {
    my ($dir, @parts) = @_;
    for my $part (@parts) {
        $dir .= "/$part";
        next if -d $dir && !-l $dir;
        mkdir $dir, 0755 or die "$dir: $!\n";
    }
}

sub _remove_tree {
    my ($dir) = @_;
    return if -l $dir || !-d _;
    opendir(my $dh, $dir) or return;
    my @entries = grep { $_ ne '.' && $_ ne '..' } readdir $dh;
    closedir $dh;
    for my $entry (@entries) {
        my $path = "$dir/$entry";
        if (!-l $path && -d _) {
            _remove_tree($path);
        } else {
            unlink $path;
        }
    }
    rmdir $dir;
}

# Writes CONTENT into a new file of DIR named PREFIX + 10 random characters
# + SUFFIX, created exclusively and never through a symbolic link: CONTENT
# is the bytes, or code that is given (handle, path) and writes the file
# through either, true when it has. The file is closed with its error
# checked and given MODE (when defined). Its path, or nothing with $! set
# and nothing left behind.
sub _write_new {
    my ($dir, $prefix, $suffix, $content, $mode) = @_;
    my ($fh, $path) = _create_unique($dir, $prefix, $suffix) or return;
    my $ok = ref $content eq 'CODE' ? $content->($fh, $path) : print {$fh} $content;
    $ok = close($fh) && $ok if defined fileno $fh;
    $ok &&= chmod $mode, $path if defined $mode;
    return $path if $ok;
    return _discard($path);
}

# Writes the file PATH whole: CONTENT (bytes, or code as for _write_new)
# goes into a new file beside it, which is renamed to PATH once closed
# without error, with MODE (when defined). So PATH only ever appears
# complete. Returns PATH, or nothing with $! set, leaving nothing behind.
sub write_whole {
    my ($path, $content, $mode) = @_;
    my ($dir, $base) = $path =~ m{\A(.*)/([^/]*)\z}s ? ($1, $2) : ('.', $path);
    my $partial = _write_new($dir, ".$base.", '', $content, $mode) or return;
    return $path if rename $partial, $path;
    return _discard($partial);
}

# Removes the file PATH of a failed write, $! kept as the failure set it;
# returns nothing.
sub _discard {
    my ($path) = @_;
    my $errno = $! + 0;
    unlink $path;
    $! = $errno;
    return;
}

# A new file named PREFIX + 10 random characters + SUFFIX in DIR, created
# exclusively and open for writing: (handle, path), or nothing with $! set.
sub _create_unique {
    my ($dir, $prefix, $suffix) = @_;
    require Fcntl;
    my $flags = Fcntl::O_WRONLY() | Fcntl::O_CREAT() | Fcntl::O_EXCL();
    $flags |= Fcntl::O_NOFOLLOW() if defined &Fcntl::O_NOFOLLOW;
    for (1 .. 100) {
        my $path = "$dir/$prefix" . _random_chars(10) . $suffix;
        if (sysopen(my $fh, $path, $flags, 0600)) {
            binmode $fh;
            return ($fh, $path);
        }
        return unless _error_is('EEXIST');
    }
    return;
}

# Whether $! holds the error NAME (EEXIST, ...). Errno is loaded only
# here, when an error is looked at: %! would load it on every start. $! is
# left as it was.
sub _error_is {
    my ($name) = @_;
    my $errno = $! + 0;
    require Errno;
    my $code = Errno->can($name);
    $! = $errno;
    return $code && $errno == $code->();
}

sub _make_unique_dir {
    my ($dir, $prefix) = @_;
    for (1 .. 100) {
        my $path = "$dir/$prefix" . _random_chars(10);
        return $path if mkdir $path, 0755;
        die "$path: $!\n" unless _error_is('EEXIST');
    }
    die "$dir: $!\n";
}

sub _random_chars {
    my ($count) = @_;
    return join '', map { substr($RANDOM_CHARS, int rand length $RANDOM_CHARS, 1) } 1 .. $count;
}

1;

__END__

=head1 NAME

QEV::Unpack - the unpacking and file writing of QEV, compiled on first use

=head1 DESCRIPTION

Defines in package C<QEV> the subs that only a cold start, a clean run or
a packer needs: C<_unpack_locked> (the extraction directory "inc-<key>"
filled under its lock, a stale lock broken), the unpacking of members, the
removal of a tree, unique names, and C<QEV::write_whole>. L<QEV> loads it
from its AUTOLOAD when one of them is first called; nothing else needs to
load it.

=cut
