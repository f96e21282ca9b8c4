package QEV;
# The half of QEV that a warm start does not need: unpacking an archive into
# its extraction directory under a lock, writing files whole into the
# private directory, reading members, and the rarer ways in. QEV compiles it
# on the first call of one of these subs (its AUTOLOAD), the way Exporter
# hands over to Exporter::Heavy; the subs are QEV's own and are called by
# their QEV:: names.
use strict;
use warnings;
use Config ();

# How long a start waits for another one's "inc-<key>.lock" before it unpacks
# without it (QEV's own variables, also set before this file is compiled).
our $LockTries;
our $LockWait;
our %MSG;
# QEV's tables of open archives, and whether it joins paths itself.
our @QEV_INC;
our @LibCache;
our %LibCache;
our $OwnPaths;
my $RANDOM_CHARS = join '', 'A' .. 'Z', 'a' .. 'z', '0' .. '9', '_';
my $ARCH_DIR   = $Config::Config{archname};
my $DLEXT      = $Config::Config{dlext};
my $LIBRARY_RE = qr/\.\Q$DLEXT\E(?:\.|\z)/;

# The archives named to import (a name with wildcards stands for the files
# it matches), opened and searched by find_qev.
sub _add_archives {
    my (@archives) = @_;
    for my $arg (@archives) {
        my @names = ($arg);
        if ($arg =~ /[?*{}\[\]]/) {
            require File::Glob;
            @names = File::Glob::bsd_glob($arg);
        }
        for my $name (@names) {
            push @QEV_INC, $name if unqev($name, undef, 0, 1);
        }
    }
}

# The module FILE from the first archive that has it, for a program that
# has given up its privileges (see find_qev_unprivileged): handed to perl in
# one piece by a generator.
sub _serve_from_memory {
    my ($file) = @_;
    for my $name (@QEV_INC) {
        my $member = _module_member($LibCache{$name}, $file) or next;
        my $text = _member_bytes($member);
        $INC{$file} = "$name/" . $member->fileName;
        return sub {
            return 0 if !defined $text;
            ($_, $text) = ($text, undef);
            return 1;
        };
    }
    return;
}

# The entry script of an archive without script/main.pl: one named after
# the program, else the first argument (which is then used up).
sub _entry_member_by_name {
    my ($progname) = @_;
    my $zip = $LibCache{$progname};
    my $base = (split m{[/\\]}, $progname)[-1] // '';
    my $member = _first_member($zip, "script/$base", "script/$base.pl", $base, "$base.pl");
    return $member if $member;

    if (@ARGV) {
        my $arg = $ARGV[0];
        $member = _first_member($zip, "script/$arg", "script/$arg.pl", $arg, "$arg.pl")
            or die sprintf($MSG{cant_open_script}, $arg);
        shift @ARGV;
        return $member;
    }
    die sprintf($MSG{usage}, $0);
}

# The content of the copy that _run_member runs a script member from (see
# there for the arguments): a header that sets up the run, then the
# member's bytes under its own name.
sub _script_copy {
    my ($member, $clear_stack, $setup, $bytes, $entry) = @_;
    my $text = "package main; BEGIN { shift \@INC }\n";
    $text .= "Internals::QEV::CLEARSTACK();\n"
        if $clear_stack && defined &Internals::QEV::CLEARSTACK;
    $text .= "UNITCHECK { QEV::_program_compiled() } " . ($setup // '') . "\n"
        if $clear_stack;
    $bytes //= _member_bytes($member);
    $text .= "BEGIN { require File::Spec }\n"
        if $entry and index($bytes, 'File::Spec->') >= 0 and index($bytes, 'QEV::_catdir') < 0;
    # The file name comes from the hook that serves the copy (see
    # _run_member): the program's is the name it was started by.
    $text .= "#line 1\n";
    return $text . $bytes;
}

# A copy under a fresh unique name in DIR (or the system's temporary
# directory) holding BYTES: for clean mode and for a copy without a name.
sub _unique_copy {
    my ($dir, $bytes) = @_;
    require File::Spec;
    return _write_new($dir // File::Spec->tmpdir, '', '', $bytes)
        || die sprintf($MSG{temp_file}, $!);
}

# PATH made absolute, as File::Spec's rel2abs (the current directory is
# asked for only when PATH is relative).
sub _rel2abs {
    my ($path) = @_;
    if ($OwnPaths) {
        if ($path !~ m{\A/}s) {
            require Cwd;
            $path = _catdir(Cwd::getcwd(), $path);
        }
        return _canonpath($path);
    }
    require File::Spec;
    return File::Spec->rel2abs($path);
}

# Libraries under "shlib/<archname>/" go into the private directory under
# their own names, and are loaded from there for the XS libraries that need
# them (see QEV::Heavy::_preload_shlibs).
sub _place_shlibs {
    my ($zip) = @_;
    my $dir = _private_dir() // return;
    my @placed;
    for my $member ($zip->members) {
        next if $member->isDirectory;
        my ($rest) = $member->fileName =~ m{\Ashlib/\Q$ARCH_DIR\E/(.*)\z}s or next;
        next unless $rest =~ $LIBRARY_RE;
        my $base = (split m{/}, $rest)[-1];
        next if !defined $base || $base eq '' || $base eq '.' || $base eq '..';
        my $target = "$dir/$base";
        push @placed, $target;
        next if -e $target;
        write_whole($target, _member_bytes($member), 0755) or die "$!";
    }
    if (@placed) {
        require QEV::Heavy;
        QEV::Heavy::_preload_shlibs(@placed);
    }
}

# The data of the member NAME of the first open archive that has it.
sub read_file {
    my ($name) = @_;
    for my $zip (@LibCache) {
        my $member = _first_member($zip, $name) or next;
        return _member_bytes($member);
    }
    return;
}

# The data of MEMBER (of an archive reader, or of Archive::Zip, which is
# kept from reporting on its own); dies when they cannot be read whole.
sub _member_bytes {
    my ($member) = @_;
    no warnings 'once';
    local $Archive::Zip::ErrorHandler = sub { };
    my ($bytes, $status) = $member->contents;
    return $bytes // '' if defined $status && $status == 0;
    # No system error is the cause: a program that ends here ends with
    # status 255, not with whatever error $! last held.
    $! = 0;
    die sprintf($MSG{bad_member}, $member->fileName);
}

# Unpacks ZIP into its extraction directory INC (in the private directory
# DIR) under the lock "INC.lock", unless another start finishes it first
# (FORCE: unpack even when INC is there).
sub _unpack_locked {
    my ($zip, $dir, $inc, $force, $data_only) = @_;
    my $lock = "$inc.lock";
    my $held;
    for my $try (1 .. $LockTries) {
        last if $held = _take_lock($lock);
        next if _break_stale_lock($lock);
        select(undef, undef, undef, $LockWait);
        last if -d $inc && !$force;    # the holder has finished
    }
    # Unpack unless another start finished while this one waited; the
    # lock goes once the unpacking is over (also a stale one that was
    # never taken: an empty lock directory).
    if (!-d $inc || $force) {
        my $ok = eval { _unpack_into($zip, $dir, $inc, $data_only); 1 };
        my $error = $@;
        $held ? _release_lock($lock, $held) : rmdir $lock;
        die $error unless $ok;
    } elsif ($held) {
        # Another start finished the unpacking just before this one
        # took the lock.
        _release_lock($lock, $held);
    }
}

# The lock LOCK: a directory made by the start that unpacks, holding the
# file "in-use" on which that start keeps an exclusive flock until it is
# done. The file gets its name only once locked, so that a waiting start
# never finds it unlocked while its holder lives; a start killed while
# unpacking leaves a file that anyone can lock, which tells that the lock
# is stale (unlike its process id, which means nothing in another pid
# namespace). Returns what _release_lock needs, or nothing when another
# start holds the lock.
sub _take_lock {
    my ($lock) = @_;
    mkdir $lock, 0755 or return;
    require Fcntl;
    my ($fh, $file) = _create_unique($lock, '.in-use-', '');
    if ($fh and flock($fh, Fcntl::LOCK_EX()) and rename $file, "$lock/in-use") {
        return { fh => $fh };
    }
    # Held all the same (the directory is ours), but without the file a
    # killed start's lock is never found stale: the next starts wait for
    # it, then unpack without it.
    unlink $file if defined $file;
    return { fh => undef };
}

# Gives the lock LOCK up: its file and directory go before the flock is
# let go, so that no waiting start can take the file for a stale one's.
sub _release_lock {
    my ($lock, $held) = @_;
    my $fh = $held->{fh};
    unlink "$lock/in-use" if $fh && _same_file([stat $fh], [lstat "$lock/in-use"]);
    rmdir $lock;
    close $fh if $fh;
}

# Removes a lock whose holder has ended without removing it (a start
# killed while unpacking): one whose "in-use" file can be locked. True when
# it did.
sub _break_stale_lock {
    my ($lock) = @_;
    require Fcntl;
    my $flags = Fcntl::O_RDONLY();
    $flags |= Fcntl::O_NOFOLLOW() if defined &Fcntl::O_NOFOLLOW;
    sysopen(my $fh, "$lock/in-use", $flags) or return 0;
    return 0 unless flock($fh, Fcntl::LOCK_EX() | Fcntl::LOCK_NB());
    # Still the lock's own file: another start may have broken the lock
    # and a new holder taken it since this one opened the file.
    return 0 unless _same_file([stat $fh], [lstat "$lock/in-use"]);
    # No start can take the lock while its directory is there.
    unlink "$lock/in-use";
    _remove_tree($lock);
    close $fh;
    return !-e $lock;
}

# Whether two results of stat name the same file (device and inode).
sub _same_file {
    my ($one, $other) = @_;
    return @$one && @$other && $one->[0] == $other->[0] && $one->[1] == $other->[1];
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

# Removes the tree at PATH, never through a symbolic link: a link met
# anywhere (PATH itself included) is unlinked, not followed. Each directory
# is examined by its name (lstat) in its parent, opened, and entered only
# when the opened one is the one examined (same device and inode); the work
# goes on inside it and back in its parent through their handles (fchdir),
# so that a directory renamed, or exchanged for a link, in the meantime
# makes nothing elsewhere go. One that is no longer the one examined is left
# alone. The working directory is restored at the end. Core built-ins only:
# the bootstrap's clean-up runs this too, at the very end of a run.
sub _remove_tree {
    my ($path) = @_;
    return unless defined $path;
    (my $name = $path) =~ s{/+\z}{};
    my $parent = $name =~ s{\A(.*)/}{}s ? (length $1 ? $1 : '/') : '.';
    return if $name eq '' || $name eq '.' || $name eq '..';
    opendir(my $back, '.') or return;
    opendir(my $top, $parent) or return;
    chdir $top or return;
    _remove_entry($top, $name);
    chdir $back or die "Cannot return to the working directory: $!\n";
}

# Removes NAME of the current directory, which is the one held by
# PARENT_DH (see _remove_tree).
sub _remove_entry {
    my ($parent_dh, $name) = @_;
    my @examined = lstat $name or return;
    return unlink $name unless -d _;
    _before_opening_dir($name);
    opendir(my $dh, $name) or return;
    return unless _same_file([stat $dh], \@examined) and chdir $dh;
    no warnings 'recursion';
    _remove_entry($dh, $_) for grep { $_ ne '.' && $_ ne '..' } readdir $dh;
    chdir $parent_dh or die "Cannot return to the directory above $name: $!\n";
    rmdir $name;
}

# Called between the examination of a directory and its opening: nothing
# here (a test puts its own code in to change the tree at that moment).
sub _before_opening_dir { }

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

Defines in package C<QEV> the subs that a warm start does not run:
C<_unpack_locked> (the extraction directory "inc-<key>" filled under its
lock, held by an flock while the unpacking lasts, a stale lock broken), the
unpacking of members, the removal of a tree (never through a symbolic link;
the bootstrap's clean-up uses it too), unique names, C<QEV::write_whole>,
reading a member's data and C<QEV::read_file>, the copy a script member
runs from, the archives named
to C<import>, and the modules served from memory to a program that gave up
its privileges. L<QEV> loads it
from its AUTOLOAD when one of them is first called; nothing else needs to
load it.

=cut
