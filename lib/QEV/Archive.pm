package QEV::Archive;
# A reader of zip archives, small enough to compile on every start: the
# member table comes from the central directory, a member's data from its
# local header on, stored or inflated with Compress::Raw::Zlib and checked
# against its CRC-32. Nothing is inflated and no compression module is
# loaded until a member's data is asked for.
#
# The reader and its members answer to the reading methods of Archive::Zip
# under the same names. Any other method (writing, editing, the rarer
# questions) goes to an Archive::Zip object of the same archive, made when
# first needed; from then on the reader's member list is that object's.
#
# What a warm start uses (the member table, the questions on a member's
# name, size, checksum and mode) is here, with the reading of the central
# directory as text compiled when first needed (the front-end of a packed
# program hands over its own archive's); reading a member's data, extracting
# it and the hand-over to Archive::Zip are in QEV/Archive/Heavy.pm, compiled
# on the first call of one of them (AUTOLOAD below).
use strict;
use warnings;
no warnings 'once';    # Archive::Zip's variables, set before it is loaded

our $VERSION = '1.00';
our $AUTOLOAD;

# Status values as Archive::Zip returns them.
sub AZ_OK ()           { 0 }
sub AZ_ERROR ()        { 2 }
sub AZ_FORMAT_ERROR () { 3 }
sub AZ_IO_ERROR ()     { 4 }

# (reader, undef) for the zip archive in the open handle FH, called NAME, or
# (undef, one line saying why not). The reader keeps FH for reading members
# and seeks it before every read.
sub read_handle {
    my ($class, $fh, $name) = @_;
    binmode $fh;
    my $source = { fh => $fh, name => $name };
    my ($members, $error) = _read_directory($source);
    return (undef, $error) if defined $error;
    return ($class->with_members($source, $members), undef);
}

# The reader of the archive SOURCE ({ fh, name, shift }) whose central
# directory was read already into MEMBERS, in the shape _read_directory
# gives them (as the front-end of a packed program reads its own).
sub with_members {
    my ($class, $source, $members) = @_;
    $_->{source} = $source for @$members;
    return bless { source => $source, members => $members }, $class;
}

# The same for the file at PATH.
sub read_file {
    my ($class, $path) = @_;
    open(my $fh, '<', $path) or return (undef, "cannot open it: $!");
    my ($self, $error) = $class->read_handle($fh, $path);
    return (undef, $error) unless $self;
    $self->{source}{path} = $path;
    return ($self, undef);
}

# The members of the central directory, in its order, or (undef, reason).
# The text of the reader below is compiled on its first call: a packed
# program's front-end hands over its own archive's member table, and most
# programs read no other archive.
my $directory_reader;
sub _read_directory {
    $directory_reader ||= _compile_reader(__LINE__ + 1, <<'__DIRECTORY__');
    my ($source) = @_;
    my $END_SIG       = "PK\005\006";
    my $DIR_SIG       = "PK\001\002";
    my $ZIP64_LOC_SIG = "PK\006\007";
    my $END_LENGTH    = 22;
    my $DIR_LENGTH    = 46;
    # The end record is searched for in this much of the file's end: the
    # record, the longest comment, and room for data appended after the zip.
    my $TAIL_LENGTH = $END_LENGTH + 0xFFFF + 4096;
    # An archive without a comment has it in its last kilobyte: that much is
    # read first.
    my $SHORT_TAIL_LENGTH = 1024;
    my $fh = $source->{fh};
    seek($fh, 0, 2) or return (undef, "cannot seek in it: $!");
    my $size = tell $fh;

    # The last end record that describes a directory inside the file: the
    # longer tail is searched only when the short one has none (its
    # candidates come first in either, from the file's end back).
    my ($end, $count, $dir_size, $dir_offset);
    for my $want ($SHORT_TAIL_LENGTH, $TAIL_LENGTH) {
        my $tail_length = $size < $want ? $size : $want;
        my $tail = _read_at($fh, $size - $tail_length, $tail_length);
        return (undef, "cannot read it: $!") unless defined $tail;
        my $at = length $tail;
        while ($at > 0 && ($at = rindex($tail, $END_SIG, $at - 1)) >= 0) {
            next if $at + $END_LENGTH > length $tail;
            my ($disk, $dir_disk, $here);
            ($disk, $dir_disk, $here, $count, $dir_size, $dir_offset) =
                unpack 'x4 v4 V2', substr($tail, $at, $END_LENGTH);
            my $pos = $size - $tail_length + $at;
            if ($count == 0xFFFF || $dir_size == 0xFFFFFFFF || $dir_offset == 0xFFFFFFFF
                || ($pos >= 20 && (_read_at($fh, $pos - 20, 4) // '') eq $ZIP64_LOC_SIG)) {
                return (undef, 'it is a zip64 archive, which is not supported');
            }
            return (undef, 'it spans several disks, which is not supported')
                if $disk != 0 || $dir_disk != 0 || $here != $count;
            next if $dir_size > $pos;
            $end = $pos;
            last;
        }
        last if defined $end || $tail_length == $size;
    }
    return (undef, 'it has no end of central directory record (not a zip archive)')
        unless defined $end;

    # An archive after other data (a program it is appended to) may count
    # its offsets from its own start: then they are this much short.
    my $dir_start = $end - $dir_size;
    $source->{shift} = $dir_start - $dir_offset;
    my $dir = _read_at($fh, $dir_start, $dir_size);
    return (undef, "cannot read its central directory: $!") unless defined $dir;

    my @members;
    my $pos = 0;
    for my $index (0 .. $count - 1) {
        return (undef, 'its central directory is damaged')
            if $pos + $DIR_LENGTH > $dir_size || substr($dir, $pos, 4) ne $DIR_SIG;
        my %m;
        (@m{qw(version_made format flags method time crc32 compressed size)},
         my ($name_length, $extra_length, $comment_length),
         @m{qw(internal external offset)}) = unpack 'x4 C C x2 v v V V V V v v v x2 v V V',
            substr($dir, $pos, $DIR_LENGTH);
        my $next = $pos + $DIR_LENGTH + $name_length + $extra_length + $comment_length;
        return (undef, 'its central directory is damaged') if $next > $dir_size;
        $m{name} = substr($dir, $pos + $DIR_LENGTH, $name_length);
        # Flag 11: the name is UTF-8.
        utf8::decode($m{name}) if $m{flags} & 0x800;
        $m{index} = $index;
        push @members, bless \%m, 'QEV::Archive::Member';
        $pos = $next;
    }
    return (\@members, undef);
__DIRECTORY__
    return $directory_reader->(@_);
}

# The sub of TEXT, which stands in this file from line LINE on.
sub _compile_reader {
    my ($line, $text) = @_;
    my $file = __FILE__;
    local $@;
    return eval(qq{sub {\n#line $line "$file"\n$text}}) || die $@;
}

# LENGTH bytes of FH from byte AT, or undef.
sub _read_at {
    my ($fh, $at, $length) = @_;
    return undef if $at < 0 || !seek($fh, $at, 0);
    my $bytes = '';
    my $got = read($fh, $bytes, $length);
    return (defined $got && $got == $length) ? $bytes : undef;
}

# CRC-32 of BYTES, as zip archives keep it: the front-end's own function
# inside a packed program, else zlib's.
sub crc32 {
    my ($bytes) = @_;
    return Internals::QEV::crc32($bytes) if defined &Internals::QEV::crc32;
    require Compress::Raw::Zlib;
    return Compress::Raw::Zlib::crc32($bytes);
}

# --- the reader ------------------------------------------------------------

sub members {
    my ($self) = @_;
    return $self->{zip}->members if $self->{zip};
    return @{ $self->{members} };
}

sub memberNamed {
    my ($self, $name) = @_;
    return $self->_delegate('memberNamed', $name) if $self->{zip} || ref $name;
    my $first = $self->{first} //= do {
        my %first;
        for my $member (@{ $self->{members} }) {
            $first{ $member->{name} } //= $member;
        }
        \%first;
    };
    return $first->{$name};
}

# Declared here so that they are not UNIVERSAL's: compiled with the heavy
# half (see AUTOLOAD).
sub isa;
sub can;

sub DESTROY { }

# A sub of the heavy half, compiled now; else a method that only
# Archive::Zip has.
sub AUTOLOAD {
    my $name = $AUTOLOAD;
    _load_heavy();
    no strict 'refs';
    goto &$name if defined &$name;
    my $self = shift;
    (my $method = $name) =~ s/.*:://s;
    return _delegate_missing($self, $method, 'Archive::Zip::Archive', @_);
}

# Compiles the heavy half, also for a caller that had this file's directory
# in @INC only while it loaded it.
my $OWN_DIR = __FILE__ =~ m{\A(.+)/QEV/Archive\.pm\z}s ? $1 : undef;

sub _load_heavy {
    return if $INC{'QEV/Archive/Heavy.pm'};
    local @INC = (@INC, defined $OWN_DIR ? $OWN_DIR : ());
    require QEV::Archive::Heavy;
}

# --- a member --------------------------------------------------------------

package QEV::Archive::Member;

our $AUTOLOAD;

# What a warm start asks of a member; the rest is in the heavy half.
sub fileName             { return $_[0]{name} }
sub crc32                { return $_[0]{crc32} }
sub uncompressedSize     { return $_[0]{size} }

sub isDirectory {
    my ($self) = @_;
    return (substr($self->{name}, -1, 1) eq '/' && $self->{size} == 0) ? 1 : 0;
}

# The Unix mode, as Archive::Zip makes it from the external attributes:
# here for a member made on Unix with its mode set, else by the heavy half's
# full rule.
sub unixFileAttributes {
    my ($self, @new) = @_;
    my $mode = $self->{external} >> 16;
    return $mode if !@new && $self->{format} == 3 && $mode != 0;
    return $self->_unix_mode(@new);
}

sub isa;
sub can;

sub DESTROY { }

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    QEV::Archive::_load_heavy();
    no strict 'refs';
    goto &$name if defined &$name;
    my $self = shift;
    (my $method = $name) =~ s/.*:://s;
    return QEV::Archive::_delegate_missing($self, $method, 'Archive::Zip::ZipFileMember', @_);
}

1;

__END__

=head1 NAME

QEV::Archive - the zip reader of the runtime

=head1 SYNOPSIS

    my ($zip, $error) = QEV::Archive->read_file('app.qev');
    die "app.qev: $error\n" unless $zip;
    my ($bytes, $status) = $zip->memberNamed('script/main.pl')->contents;

=head1 DESCRIPTION

C<read_file(PATH)> and C<read_handle(FH, NAME)> return a reader and undef,
or undef and a one-line reason (not a zip archive, a damaged central
directory, a zip64 or multi-disk archive). The reader has C<members> (in the
order of the central directory), C<memberNames>, C<memberNamed>,
C<membersMatching>, C<numberOfMembers>, C<contents> and C<fileName>; a member
has C<fileName>, C<isDirectory>, C<uncompressedSize>, C<compressedSize>,
C<crc32>, C<unixFileAttributes>, C<lastModTime>, C<contents> (in list
context the bytes and a status, 0 when the data are whole and match the
member's CRC-32) and C<extractToFileNamed>, all as Archive::Zip has them.

Reading a member's data, extracting it and the rarer methods are compiled
from L<QEV::Archive::Heavy> when first called. Any other method is handed to
an Archive::Zip object of the same archive,
loaded and read when first needed; after the reader has handed on a call,
its member list is that object's. Both say true to C<isa> of the
Archive::Zip classes they stand for.

=cut
