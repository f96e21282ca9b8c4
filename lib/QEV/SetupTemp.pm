package QEV::SetupTemp;
# The private directory, kept in QEV_TEMP.
use strict;
use warnings;

our $VERSION = '1.005';

our $QEVTemp;    # the private directory
our $RunLock;    # the lock held on a per-process one, for the life of the process

our $UNSAFE_USER_DIR =
    "%s: refusing unsafe user directory %s (it must be a directory owned by you and closed to others)\n";
our $USER_DIR_FALLBACK =
    "%s: not using user directory %s (it must be a directory owned by you and closed to others); using %s\n";

my @BASE_VARS  = qw(QEV_TMPDIR TMPDIR TEMPDIR TEMP TMP);
my @BASE_FIXED = ('/tmp', '.');

# Takes over QEV_TEMP when it holds a path. Otherwise chooses the private
# directory as a packed program's start does: "qev-<user>" under the first
# writable base directory, made 0700 and checked, holding "cache-<name>"
# (the cache name of the program's trailer, else the SHA-1 of the program
# file) or, in clean mode, "temp-<pid>"; creates it and sets QEV_TEMP (and
# QEV_CLEAN for a temporary one). Returns the directory, or nothing when no
# base directory is writable.
sub set_qev_temp_env {
    my $given = $ENV{QEV_TEMP};
    if (defined $given && $given =~ /[^\r\n]/) {
        ($QEVTemp) = $given =~ /\A([^\n]*)/;
        return $QEVTemp;
    }

    my $base = _base_dir();
    if (!defined $base) {
        $QEVTemp = undef;
        return;
    }
    my $user_dir = _user_dir($base, _user_name());

    my $program = $ENV{QEV_PROGNAME};
    $program = $0 unless defined $program && length $program;
    require QEV;    # its rule says what a clean request is
    my $name = QEV::_is_clean() ? undef : _cache_name($program);
    my $dir;
    if (defined $name) {
        $dir = "$user_dir/cache-$name";
        mkdir $dir, 0700;
    } else {
        $ENV{QEV_CLEAN} = 1;
        $dir = _make_run_dir($user_dir);
    }
    $ENV{QEV_TEMP} = $dir;
    $QEVTemp = $dir;
    return $dir;
}

sub _base_dir {
    for my $candidate ((map { $ENV{$_} } @BASE_VARS), @BASE_FIXED) {
        my $real = _usable_base($candidate);
        return $real if defined $real;
    }
    return;
}

# DIR's real path when it is a writable directory where no other account
# can put something of its own in place of our user directory or of any
# directory above it (_closed_chain); the user directory is made in that
# real path. Nothing for any other.
sub _usable_base {
    my ($dir) = @_;
    return unless defined $dir && length $dir;
    my @st = stat $dir;
    return unless @st && -d _ && -w _;
    my $real = _real_path($dir);
    return unless defined $real && _closed_chain($real) && -w $real;
    return $real;
}

# True when every directory from "/" down to PATH (absolute, without "." or
# ".." parts) is a real directory owned by root or by us, and not writable
# by group or others unless it has the sticky bit: no other account can then
# put anything in place of a directory on the way (OpenSSH trusts a file by
# the same rule). The bootstrap (loader/qev.pl) has the same rule.
sub _closed_chain {
    my ($path) = @_;
    return unless $path =~ m{\A/};
    my @parts = grep { length } split m{/}, $path;
    my $at = '';
    for my $i (0 .. @parts) {
        if ($i) {
            return if $parts[$i - 1] eq '.' || $parts[$i - 1] eq '..';
            $at .= "/$parts[$i - 1]";
        }
        my @st = lstat($i ? $at : '/');
        return unless @st && -d _ && ($st[4] == $> || $st[4] == 0)
            && (!($st[2] & 022) || $st[2] & 01000);
    }
    return 1;
}

# The real path of PATH: absolute, every symbolic link, "." and ".."
# resolved. Nothing when the working directory is unknown, or links lead
# nowhere or in circles.
sub _real_path {
    my ($path) = @_;
    if ($path !~ m{\A/}) {
        require Cwd;
        my $cwd = Cwd::getcwd();
        return unless defined $cwd;
        $path = "$cwd/$path";
    }
    my @todo = grep { length } split m{/}, $path;
    my @done;
    my $links = 0;
    while (@todo) {
        my $part = shift @todo;
        next if $part eq '.';
        if ($part eq '..') {
            pop @done;
            next;
        }
        my $at = join '/', '', @done, $part;
        if (-l $at) {
            my $target = readlink $at;
            return if !defined $target || ++$links > 40;
            @done = () if $target =~ m{\A/};
            unshift @todo, grep { length } split m{/}, $target;
            next;
        }
        push @done, $part;
    }
    return join('/', '', @done) || '/';
}

# Where the user directory goes when the usual one is not safe: the
# per-user runtime directory, else the cache folder of a home directory of
# our own (made when missing), each by its real path and only where the
# rule of a base directory allows.
sub _fallback_bases {
    my @bases = grep { defined } _usable_base($ENV{XDG_RUNTIME_DIR});
    my $home = $ENV{HOME};
    $home = _real_path($home) if defined $home && length $home;
    if (defined $home && _closed_chain($home) && (stat $home)[4] == $>) {
        mkdir "$home/.cache", 0700;
        push @bases, grep { defined } _usable_base("$home/.cache");
    }
    return @bases;
}

# The directory of this process in USER_DIR: "temp-" and the process id, on
# a clash "temp-<pid>-<n>", made 0700 and held for the life of the process
# by an exclusive flock on its file "qev-in-use" (another start's sweep
# takes a "temp-" directory whose lock it can get for a dead run's, and
# renames it away before removing it). A name that such a sweep took
# between the making and the locking is given up for the next one. A
# failure other than a clash keeps the name.
sub _make_run_dir {
    my ($user_dir) = @_;
    for (my $n = 0; ; $n++) {
        my $dir = "$user_dir/temp-$$" . ($n ? "-$n" : '');
        unless (mkdir $dir, 0700) {
            next if -e $dir || -l $dir;
            return $dir;
        }
        return $dir if _lock_run_dir($dir);
    }
}

# Takes the lock of DIR, just made (see _make_run_dir): false when DIR is
# no longer at its name once the lock is held. A directory that cannot hold
# the lock (a file system without it) is used without it.
sub _lock_run_dir {
    my ($dir) = @_;
    my @made = lstat $dir or return 0;
    require Fcntl;
    my $flags = Fcntl::O_WRONLY() | Fcntl::O_CREAT() | Fcntl::O_EXCL();
    $flags |= Fcntl::O_NOFOLLOW() if defined &Fcntl::O_NOFOLLOW;
    my $fh;
    sysopen($fh, "$dir/qev-in-use", $flags, 0600) && flock($fh, Fcntl::LOCK_EX())
        or return _same_file(\@made, [lstat $dir]);
    return 0 unless _same_file(\@made, [lstat $dir]) && _same_file([stat $fh], [lstat "$dir/qev-in-use"]);
    $RunLock = $fh;
    return 1;
}

# Whether two results of stat name the same file (device and inode).
sub _same_file {
    my ($one, $other) = @_;
    return @$one && @$other && $one->[0] == $other->[0] && $one->[1] == $other->[1];
}

# "qev-<user>" under $base, made 0700 and checked; when it is not safe (any
# account may have made it for us) the same under the first fallback base
# where it is, with one line on standard error. Dies when there is none.
sub _user_dir {
    my ($base, $user) = @_;
    my $user_dir = "$base/qev-$user";
    mkdir $user_dir, 0700;
    return $user_dir if _user_dir_is_safe($user_dir);
    for my $other (_fallback_bases()) {
        mkdir "$other/qev-$user", 0700;
        next unless _user_dir_is_safe("$other/qev-$user");
        warn sprintf($USER_DIR_FALLBACK, $0, $user_dir, "$other/qev-$user");
        return "$other/qev-$user";
    }
    _check_user_dir($user_dir);
}

# The effective user's login name, else USERNAME or USER, else "SYSTEM";
# anything but letters, digits and "_" becomes "_".
sub _user_name {
    my $name = eval { scalar getpwuid($>) };
    for my $candidate ($name, $ENV{USERNAME}, $ENV{USER}, 'SYSTEM') {
        next unless $candidate;
        (my $clean = $candidate) =~ s/[^A-Za-z0-9_]/_/g;
        return $clean;
    }
}

# A real directory (no symbolic link), owned by the effective user and
# closed to group and others; anything else ends the program.
sub _check_user_dir {
    my ($dir) = @_;
    return if _user_dir_is_safe($dir);
    die sprintf($UNSAFE_USER_DIR, $0, $dir);
}

sub _user_dir_is_safe {
    my ($dir) = @_;
    my @st = lstat $dir;
    return @st && -d _ && $st[4] == $> && ($st[2] & 077) == 0;
}

# The name of the program's cache directory: the cache name in its trailer
# (one path component, not empty), else the SHA-1 of the whole file (MD5
# without Digest::SHA), else its modification time. Nothing when the file
# has no readable modification time.
sub _cache_name {
    my ($program) = @_;
    my $mtime = (stat $program)[9];
    return unless $mtime;
    open(my $fh, '<:raw', $program) or return;

    my $tag = '';
    if (seek($fh, -18, 2) && read($fh, $tag, 6) == 6 && $tag eq "\0CACHE") {
        my $name = '';
        if (seek($fh, -58, 2) && read($fh, $name, 41) == 41) {
            $name =~ tr/\0//d;
            return $name if length $name && $name !~ m{/} && $name ne '.' && $name ne '..';
        }
    }

    seek($fh, 0, 0) or return $mtime;
    for my $digest (['Digest::SHA', sub { Digest::SHA->new(1) }],
                    ['Digest::MD5', sub { Digest::MD5->new }]) {
        my ($module, $make) = @$digest;
        my $ctx = eval { (my $file = "$module.pm") =~ s{::}{/}g; require $file; $make->() } or next;
        $ctx->addfile($fh);
        return $ctx->hexdigest;
    }
    return $mtime;
}

1;

__END__

=head1 NAME

QEV::SetupTemp - the private directory in QEV_TEMP

=head1 DESCRIPTION

C<set_qev_temp_env> keeps C<QEV_TEMP> when it is set (the launcher always
sets it) and stores it in C<$QEV::SetupTemp::QEVTemp>. Otherwise it chooses
the directory itself: the first of C<QEV_TMPDIR>, C<TMPDIR>, C<TEMPDIR>,
C<TEMP>, C<TMP>, "/tmp" and "." that is a writable directory holds the user
directory "qev-" plus the user name, created with mode 0700 in the base
directory's real path; it must be a real directory owned by the effective
user and closed to group and others. A base directory that another account
could rearrange (it or any directory above it owned by someone other than
the user or root, or writable by group or others without the sticky bit) is
passed over. When the user directory fails its check, the
same name under C<XDG_RUNTIME_DIR>, else under "$HOME/.cache", is used with
one line of warning; when none passes the program dies naming the first. Inside it the private
directory is "cache-" plus the cache name from the program's trailer (or
the SHA-1 of the program file), or, in clean mode or for a program without
a modification time, "temp-" plus the process id, which also sets
C<QEV_CLEAN>; the process holds an exclusive lock on its file "qev-in-use"
until it ends (C<$QEV::SetupTemp::RunLock>), which tells another start's
sweep that it is in use. The chosen directory is created and stored in
C<QEV_TEMP>.
Without a writable base directory C<QEV_TEMP> stays unset.

=cut
