package QEV::Archive;
# The half of QEV::Archive that a warm start does not need: a member's data
# (read from its local header on, inflated with Compress::Raw::Zlib and
# checked against its CRC-32), extraction, and the hand-over to
# Archive::Zip. QEV::Archive compiles it on the first call of one of these
# methods (its AUTOLOAD); they are methods of QEV::Archive and
# QEV::Archive::Member.
use strict;
use warnings;
no warnings 'once';    # Archive::Zip's variables, set before it is loaded

my $LOCAL_SIG    = "PK\003\004";
my $LOCAL_LENGTH = 30;

sub fileName { return $_[0]{source}{name} }

sub isa {
    my ($self, $class) = @_;
    return 1 if defined $class && ($class eq 'Archive::Zip' || $class eq 'Archive::Zip::Archive');
    return $self->SUPER::isa($class);
}

sub can {
    my ($self, $method) = @_;
    return _can($self, $method, 'Archive::Zip::Archive');
}

sub numberOfMembers { return scalar(my @members = $_[0]->members) }

sub memberNames { return map { $_->fileName } $_[0]->members }

sub membersMatching {
    my ($self, $pattern) = @_;
    return $self->_delegate('membersMatching', $pattern) if ref $pattern eq 'HASH';
    return grep { $_->fileName =~ /$pattern/ } $self->members;
}

# The data of the member (or member named) MEMBER; with more arguments,
# Archive::Zip's replacement of it.
sub contents {
    my ($self, $member, @rest) = @_;
    return $self->_delegate('contents', $member, @rest)
        if @rest || $self->{zip} || ref $member eq 'HASH';
    $member = $self->memberNamed($member) unless ref $member;
    return wantarray ? (undef, AZ_ERROR) : undef unless $member;
    return $member->contents;
}

# Calls METHOD of the Archive::Zip object of the archive, which from then on
# holds the member list.
sub _delegate {
    my ($self, $method, @args) = @_;
    $self->{zip} //= _full_reader($self->{source});
    return $self->{zip}->$method(@args);
}

# The Archive::Zip object of the archive of SOURCE, made once.
sub _full_reader {
    my ($source) = @_;
    return $source->{zip} //= do {
        require Archive::Zip;
        local $Archive::Zip::ErrorHandler = sub { };
        my $zip = Archive::Zip->new;
        my $status = defined $source->{path}
            ? $zip->read($source->{path})
            : $zip->readFromFileHandle($source->{fh}, $source->{name});
        die "QEV::Archive: Archive::Zip cannot read the archive '$source->{name}'\n"
            unless defined $status && $status == AZ_OK;
        $zip;
    };
}

# The method CLASS (an Archive::Zip class) has for an object that lacks it.
sub _can {
    my ($self, $method, $class) = @_;
    my $own = UNIVERSAL::can($self, $method);
    return $own if $own || !ref $self || !defined $method;
    require Archive::Zip;
    return undef unless $class->can($method);
    return sub { my $object = shift; return $object->_delegate($method, @_) };
}

sub _delegate_missing {
    my ($self, $method, $class, @args) = @_;
    if (ref $self) {
        require Archive::Zip;
        return $self->_delegate($method, @args) if $class->can($method);
    }
    die sprintf(qq{Can't locate object method "%s" via package "%s" at %s line %d.\n},
        $method, ref $self || $self, (caller 1)[1, 2]);
}

# --- a member --------------------------------------------------------------

package QEV::Archive::Member;

# The Unix permission bits of a zip's "made by" systems that keep them in
# the upper half of the external attributes.
my %UNIX_FORMAT = map { ($_ => 1) } 2, 3, 5, 12, 13, 16, 17;

sub crc32String          { return sprintf '%08x', $_[0]{crc32} }
sub compressedSize       { return $_[0]{compressed} }
sub compressionMethod    { return $_[0]{method} }
sub bitFlag              { return $_[0]{flags} }
sub isEncrypted          { return $_[0]{flags} & 1 }
sub lastModFileDateTime  { return $_[0]{time} }
sub externalFileAttributes { return $_[0]{external} }
sub internalFileAttributes { return $_[0]{internal} }
sub fileAttributeFormat  { return $_[0]{format} }
sub versionMadeBy        { return $_[0]{version_made} }

# unixFileAttributes by Archive::Zip's whole rule (with an argument, its
# change of the mode).
sub _unix_mode {
    my ($self, @new) = @_;
    return $self->_delegate('unixFileAttributes', @new) if @new;
    my ($format, $attributes) = @$self{qw(format external)};
    if ($format == 1) {    # Amiga
        my $rwe = $attributes >> 17 & 7;
        return $rwe << 6 | $rwe << 3 | $rwe;
    }
    if ($format == 18) {    # THEOS
        $attributes &= 0xF1FFFFFF;
        $attributes &= (($attributes & 0xF0000000) != 0x40000000) ? 0x01FFFFFF : 0x41FFFFFF;
    }
    my $mode = 0;
    if ($UNIX_FORMAT{$format}) {
        $mode = $attributes >> 16;
        return $mode if $mode != 0;
    }
    $mode = $attributes >> 16 if $format == 0;
    my $dos = !($attributes & 1) << 1 | ($attributes & 0x10) >> 4;
    return $mode if ($mode & 0700) == (0400 | $dos << 6);
    return 0444 | $dos << 6 | $dos << 3 | $dos;
}

sub isa {
    my ($self, $class) = @_;
    return 1 if defined $class && ($class eq 'Archive::Zip' || $class eq 'Archive::Zip::Member');
    return 1 if ref $self && defined $class
        && $class eq ($self->isDirectory ? 'Archive::Zip::DirectoryMember' : 'Archive::Zip::ZipFileMember');
    return $self->SUPER::isa($class);
}

sub can {
    my ($self, $method) = @_;
    return QEV::Archive::_can($self, $method, 'Archive::Zip::ZipFileMember');
}

# The modification time as a Unix time (the zip keeps local time).
sub lastModTime {
    my ($self) = @_;
    my $time = $self->{time};
    my @parts = (($time << 1) & 0x3e, ($time >> 5) & 0x3f, ($time >> 11) & 0x1f,
        ($time >> 16) & 0x1f, (($time >> 21) & 0x0f) - 1, (($time >> 25) & 0x7f) + 1980);
    require Time::Local;
    return eval { Time::Local::timelocal(@parts) } // time;
}

# The member's data: in list context (bytes, status), status 0 when they
# are there whole and match the CRC-32. With an argument, Archive::Zip's
# replacement of the data.
sub contents {
    my ($self, @new) = @_;
    return $self->_delegate('contents', @new) if @new;
    my ($bytes, $status) = $self->_data;
    return wantarray ? ($bytes, $status) : $bytes;
}

sub _data {
    my ($self) = @_;
    my $source = $self->{source};
    my $fh = $source->{fh};
    return (undef, QEV::Archive::AZ_ERROR()) if $self->isEncrypted;
    return (undef, QEV::Archive::AZ_OK()) if $self->isDirectory;

    # The name and extra field of the local header may differ in length from
    # the central directory's.
    my ($start, $head);
    for my $at ($self->{offset}, $source->{shift} ? $self->{offset} + $source->{shift} : ()) {
        $head = QEV::Archive::_read_at($fh, $at, $LOCAL_LENGTH);
        return (undef, QEV::Archive::AZ_IO_ERROR()) unless defined $head || $source->{shift};
        next unless defined $head && substr($head, 0, 4) eq $LOCAL_SIG;
        $start = $at;
        last;
    }
    return (undef, QEV::Archive::AZ_FORMAT_ERROR()) unless defined $start;
    my ($name_length, $extra_length) = unpack 'x26 v v', $head;
    my $raw = QEV::Archive::_read_at($fh, $start + $LOCAL_LENGTH + $name_length + $extra_length,
        $self->{compressed});
    return (undef, QEV::Archive::AZ_IO_ERROR()) unless defined $raw;

    my $bytes;
    if ($self->{method} == 0) {
        $bytes = $raw;
    } elsif ($self->{method} == 8) {
        $bytes = _inflate($raw, $self->{size});
    }
    return (undef, QEV::Archive::AZ_FORMAT_ERROR())
        unless defined $bytes && length $bytes == $self->{size}
            && QEV::Archive::crc32($bytes) == $self->{crc32};
    return ($bytes, QEV::Archive::AZ_OK());
}

# The raw deflate stream RAW inflated, or undef when it is not one whole.
sub _inflate {
    my ($raw, $size) = @_;
    require Compress::Raw::Zlib;
    my ($inflater, $status) = Compress::Raw::Zlib::Inflate->new(
        -WindowBits   => -Compress::Raw::Zlib::MAX_WBITS(),
        -Bufsize      => $size > 4096 ? $size : 4096,
        -AppendOutput => 1,
    );
    return undef unless $inflater;
    my $bytes = '';
    $status = $inflater->inflate($raw, $bytes);
    return ($status == Compress::Raw::Zlib::Z_STREAM_END()) ? $bytes : undef;
}

# Writes the member to the file NAME (a directory member: makes it), with
# its mode and time; 0 on success, else Archive::Zip's status of a failure.
sub extractToFileNamed {
    my ($self, $name) = @_;
    return $self->_delegate('extractToFileNamed', $name) if ref $name;
    my $mode = $self->unixFileAttributes & 07777;
    if ($self->isDirectory) {
        _make_dirs($name) or return QEV::Archive::AZ_IO_ERROR();
        chmod $mode, $name if $mode;
        return QEV::Archive::AZ_OK();
    }
    my ($bytes, $status) = $self->_data;
    return $status if $status != QEV::Archive::AZ_OK();
    my ($dir) = $name =~ m{\A(.*)/[^/]*\z}s;
    return QEV::Archive::AZ_IO_ERROR() if defined $dir && length $dir && !_make_dirs($dir);
    open(my $out, '>', $name) or return QEV::Archive::AZ_IO_ERROR();
    binmode $out;
    my $ok = print {$out} $bytes;
    $ok = close($out) && $ok;
    return QEV::Archive::AZ_IO_ERROR() unless $ok;
    chmod $mode, $name if $mode;
    my $time = $self->lastModTime;
    utime $time, $time, $name;
    return QEV::Archive::AZ_OK();
}

# Makes directory DIR and those above it that are missing; true when it is
# there.
sub _make_dirs {
    my ($dir) = @_;
    return 1 if -d $dir;
    my ($above) = $dir =~ m{\A(.*)/[^/]+/*\z}s;
    _make_dirs($above) if defined $above && length $above;
    return mkdir($dir, 0777) || -d $dir;
}

# Calls METHOD of the same member of the archive's Archive::Zip object.
sub _delegate {
    my ($self, $method, @args) = @_;
    my $zip = QEV::Archive::_full_reader($self->{source});
    my $member = ($zip->members)[ $self->{index} ];
    die qq{QEV::Archive: member "$self->{name}" is no longer in the archive '$self->{source}{name}'\n}
        unless $member && $member->fileName eq $self->{name};
    return $member->$method(@args);
}

1;

__END__

=head1 NAME

QEV::Archive::Heavy - reading and extracting members, compiled on first use

=head1 DESCRIPTION

Defines the methods of L<QEV::Archive> and its members that read a member's
data (C<contents>, C<extractToFileNamed>, C<lastModTime>), the rarer reader
methods, and the hand-over to Archive::Zip. QEV::Archive loads it when one
of them is first called; nothing else needs to load it.

=cut
