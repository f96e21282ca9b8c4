package QEV::SetupTemp;
# The private directory, kept in QEV_TEMP.
use strict;
use warnings;

our $VERSION = '1.005';

our $QEVTemp;    # the private directory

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
    } else {
        $ENV{QEV_CLEAN} = 1;
        $dir = "$user_dir/temp-$$";
    }
    mkdir $dir, 0700;
    $ENV{QEV_TEMP} = $dir;
    $QEVTemp = $dir;
    return $dir;
}

sub _base_dir {
    for my $candidate ((map { $ENV{$_} } @BASE_VARS), @BASE_FIXED) {
        return $candidate if _usable_base($candidate);
    }
    return;
}

# A writable directory where no other account can put something of its own
# in place of our user directory: owned by us or by root, and writable by
# group or others only with the sticky bit.
sub _usable_base {
    my ($dir) = @_;
    return unless defined $dir && length $dir;
    my @st = stat $dir;
    return unless @st && -d _ && -w _;
    return unless $st[4] == $> || $st[4] == 0;
    return !($st[2] & 022) || ($st[2] & 01000);
}

# Where the user directory goes when the usual one is not safe: the
# per-user runtime directory, else the cache folder of a home directory of
# our own (made when missing).
sub _fallback_bases {
    my @bases;
    push @bases, $ENV{XDG_RUNTIME_DIR} if _usable_base($ENV{XDG_RUNTIME_DIR});
    my $home = $ENV{HOME};
    if (defined $home && length $home && ((stat $home)[4] // -1) == $>) {
        mkdir "$home/.cache", 0700;
        push @bases, "$home/.cache" if _usable_base("$home/.cache");
    }
    return @bases;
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
directory "qev-" plus the user name, created with mode 0700; it must be a
real directory owned by the effective user and closed to group and others.
A base directory that another account could rearrange (owned by someone
other than the user or root, or writable by group or others without the
sticky bit) is passed over. When the user directory fails its check, the
same name under C<XDG_RUNTIME_DIR>, else under "$HOME/.cache", is used with
one line of warning; when none passes the program dies naming the first. Inside it the private
directory is "cache-" plus the cache name from the program's trailer (or
the SHA-1 of the program file), or, in clean mode or for a program without
a modification time, "temp-" plus the process id, which also sets
C<QEV_CLEAN>. The chosen directory is created and stored in C<QEV_TEMP>.
Without a writable base directory C<QEV_TEMP> stays unset.

=cut
