#!/usr/bin/perl
# An application archive written by an earlier build runs under this
# runtime: its entry script joins paths with File::Spec without loading it
# and narrows @INC to the archive hooks and the private directory only, so
# that the runtime's own module records (now served on demand) would drop
# out of reach; in a clean run too, whose clean-up needs some of them.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw(product scratch run make_zip);

my $qevl = product('qevl');

# The entry script as earlier builds wrote it.
my $OLD_ENTRY = <<'END';
if (defined $ENV{QEV_APP_REUSE}) {
    print STDERR "Executable was created without the --reusable option. See 'perldoc qevc'.\n";
    exit 1;
}
my $zip = $QEV::LibCache{$ENV{QEV_PROGNAME}} || Archive::Zip->new('script/main.pl');
my $member = eval { $zip->memberNamed('script/app.pl') };
$member or die 'main.pl: Can\'t open perl script "script/app.pl": No such file or directory';
my $temp = File::Spec->catdir($ENV{QEV_TEMP});
@INC = grep {
    ref $_ eq 'CODE'
        ? $_ == \&QEV::find_qev || $_ == \&QEV::find_qev_last
        : !ref $_ && index($_, $temp) == 0
} @INC;
QEV::_run_member($member, 1);
END

# The application needs a module the runtime carries as a record only.
my $APP = <<'END';
require File::Temp;
print "ran [@ARGV] ", (defined &File::Temp::tempfile ? 'with' : 'without'), " File::Temp\n";
END

for my $case ({ name => 'cached run', env => {} }, { name => 'clean run', env => { QEV_GLOBAL_CLEAN => 1 } }) {
    my $t = scratch();
    make_zip("$t/old.qev", 'script/main.pl' => $OLD_ENTRY, 'script/app.pl' => $APP);
    my $r = run(command => [$qevl, "$t/old.qev", 'a', 'b'], tmp => $t, env => $case->{env});
    is $r->{exit}, 0, "$case->{name}: status 0" or diag $r->{err};
    # (qevl names the directory a clean run removes at its end)
    like $r->{out}, qr/\Aran \[a b\] with File::Temp\n(?:Removing files in "[^"\n]*"\n)?\z/,
        "$case->{name}: the application ran with the runtime's modules";
    is $r->{err}, '', "$case->{name}: nothing on standard error";
}

done_testing;
