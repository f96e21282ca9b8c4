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
# PROBE_FORK names how a child of the program ends ("exit" after a fork,
# "open" for a forking open, "system" for a command run by a forked child);
# the parent then tells whether its per-process directory is still there.
if (my $how = $ENV{PROBE_FORK}) {
    $| = 1;
    if ($how eq 'open') {
        my $pid = open(my $from, '-|') // die "fork: $!";
        unless ($pid) { print "from the child\n"; exit 0 }
        my @lines = <$from>;
        close $from;
    } else {
        my $pid = fork // die "fork: $!";
        unless ($pid) { system('true') if $how eq 'system'; exit 0 }
        waitpid $pid, 0;
    }
    report('KEPT=<' . (-d "$userdir/temp-$$" ? 'yes' : 'no') . '>');
}
# The front-end's status is the run's: this changes nothing.
END { $? = 9 }
exit 0;
__END__
