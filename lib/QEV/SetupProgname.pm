package QEV::SetupProgname;
# The program's own path, kept in QEV_PROGNAME.
use strict;
use warnings;
use Config ();

our $VERSION = '1.005';

# Takes over QEV_PROGNAME when it names a non-empty file. Otherwise finds
# the program: $0 when it names a non-empty file (made absolute), else a
# bare $0 looked up in PATH; sets QEV_PROGNAME to what it found. Returns
# the path, or nothing when the program cannot be found.
sub set_progname {
    my $given = $ENV{QEV_PROGNAME};
    if (defined $given && $given =~ /[^\r\n]/) {
        my ($first) = $given =~ /\A([^\n]*)/;
        return $first if _is_program($first);
    }

    my $found = _locate($0) // return;
    $ENV{QEV_PROGNAME} = $found;
    return $found;
}

sub _is_program {
    my ($path) = @_;
    return defined $path && length $path && -f $path && -r _ && -s _;
}

sub _locate {
    my ($name) = @_;
    return unless defined $name && length $name;
    if (_is_program($name)) {
        require QEV;    # its path joins, without File::Spec
        return QEV::_rel2abs($name);
    }
    return if $name =~ m{/};

    my $temp = $ENV{QEV_TEMP};
    for my $dir (split /\Q$Config::Config{path_sep}\E/, $ENV{PATH} // '') {
        next if !length $dir || (defined $temp && $dir eq $temp);
        $dir =~ s{/\z}{};
        my $path = "$dir/$name";
        next unless _is_program($path);
        require QEV;    # its path joins, without File::Spec
        return QEV::_rel2abs($path);
    }
    return;
}

1;

__END__

=head1 NAME

QEV::SetupProgname - the program's path in QEV_PROGNAME

=head1 DESCRIPTION

C<set_progname> keeps C<QEV_PROGNAME> when it names a non-empty file (the
launcher always sets it). Otherwise it takes the interpreter's C<$0>, made
absolute when it names a file, or a bare C<$0> found in C<PATH> (the
private directory C<QEV_TEMP> is skipped), stores it in C<QEV_PROGNAME> and
returns it.

=cut
