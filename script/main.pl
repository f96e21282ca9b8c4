# Entry script of the packed program: refuses reuse, narrows the module
# search path to the archive hooks and the private directory, followed by
# the runtime's own modules (records of the executable), names the
# program's own perl in $^X, and runs the application member.
if (defined $ENV{QEV_APP_REUSE}) {
    print STDERR "Executable was created without the --reusable option. See 'perldoc qevc'.\n";
    exit 1;
}

my $zip = $QEV::LibCache{$ENV{QEV_PROGNAME}} || Archive::Zip->new('script/main.pl');
my $member = eval { $zip->memberNamed('script/vostrel.pl') };
$member or die 'main.pl: Can\'t open perl script "script/vostrel.pl": No such file or directory ('
    . ($zip ? "$zip" : '') . ')';

# The runtime joins paths without File::Spec; an older one has it loaded.
my $temp = defined &QEV::_catdir ? QEV::_catdir($ENV{QEV_TEMP}) : File::Spec->catdir($ENV{QEV_TEMP});
my @runtime = grep { ref $_ eq 'CODE' && $_ == \&__qev_pl::_record_hook } @INC;
@INC = ((grep {
    ref $_ eq 'CODE'
        ? $_ == \&QEV::find_qev || $_ == \&QEV::find_qev_last || $_ == \&QEV::find_qev_unprivileged
        : !ref $_ && index($_, $temp) == 0
} @INC), @runtime);

# $^X: the perl that the program carries, a link in its private directory
# to the program's file (started through it, the program runs as perl).
if (defined &Internals::QEV::own_perl) {
    my $perl = Internals::QEV::own_perl();
    $^X = $perl if defined $perl;
}

QEV::_run_member($member, 1);
