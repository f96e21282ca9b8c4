#!/usr/bin/perl
# A stand-in bootstrap for the front-end's tests: prints what the boot
# subroutine left behind, then compiles and runs file-scope code after its
# BEGIN block the way a bootstrap does (its lexicals must still resolve).
package probe;
BEGIN { Internals::QEV::BOOT() if defined &Internals::QEV::BOOT; }
my @seen = ("0=<$0>", "X=<$^X>", "PID=<$$>", map { "ARGV=<$_>" } @ARGV);
my $userdir = defined $ENV{TMPDIR} && defined $ENV{USER} ? "$ENV{TMPDIR}/qev-$ENV{USER}" : '';
if (opendir my $dh, $userdir) {
    push @seen, 'DIRS=<' . join(' ', sort grep { !/\A\.\.?\z/ } readdir $dh) . '>';
}
sub report { print "$_\n" for @_; }
report(@seen);
# The front-end's status is the run's: this changes nothing.
END { $? = 9 }
exit 0;
__END__
