package QEV::Filter;
# The common base of the source filters that change a module's text before
# it is written into a packed executable. A filter object is a blessed list
# of filter names; the filters themselves (QEV::Filter::PodStrip,
# QEV::Filter::PatchContent) are created without names and used through
# their own apply.
use strict;
use warnings;

our $VERSION = '0.01';

# QEV::Filter->new(NAME, ...): loads QEV/Filter/NAME.pm for each name and
# returns an object holding the names.
sub new {
    my ($class, @names) = @_;
    for my $name (@names) {
        die "QEV::Filter: bad filter name '$name'\n" if $name !~ /\A\w+\z/;
        require "QEV/Filter/$name.pm";
    }
    return bless [@names], $class;
}

# Runs the named filters in order over the text behind $ref, with the
# further arguments each filter's apply takes; returns the text.
sub apply {
    my ($self, $ref, @args) = @_;
    "QEV::Filter::$_"->new->apply($ref, @args) for @$self;
    return $$ref;
}

1;
