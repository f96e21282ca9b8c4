#!/usr/bin/perl
# A clean run whose application makes child processes: a child that ends
# (by exit, by die, after a forking open, after running a command) leaves
# the private directory to the process that made it. The parent goes on
# loading modules from it, and it is removed once, when the parent ends.
# Both kinds of start: a packed program through its launcher, and the
# front-end started directly with QEV_GLOBAL_CLEAN.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw($LIB product scratch run seen make_zip entries install_frontend);

my $QEVL = product('qevl');
my $FE   = install_frontend();
my $t    = scratch();
# USER is the login name, so that the launcher, the front-end and the
# bootstrap cannot settle on different user directories.
my $LOGIN = getpwuid($>) // 'root';

my $main = <<'MAIN';
use strict;
my %child = (
    exit   => sub { my $pid = fork // die "fork: $!"; exit 0 unless $pid; waitpid $pid, 0 },
    die    => sub { my $pid = fork // die "fork: $!"; die "the child dies\n" unless $pid; waitpid $pid, 0 },
    open   => sub {
        my $pid = open(my $from, '-|') // die "fork: $!";
        unless ($pid) { print "from the child\n"; exit 0 }
        my $line = <$from>;
        close $from;
    },
    system => sub {
        my $pid = fork // die "fork: $!";
        unless ($pid) { system('true'); exit 0 }
        waitpid $pid, 0;
    },
);
$child{ $ARGV[0] }->();
require Late;
print 'LATE=<', Late::hi(), ">\n";
print "TEMP=<$ENV{QEV_TEMP}>\n";
print 'DIR=<', (-d $ENV{QEV_TEMP} ? 'yes' : 'no'), ">\n";
MAIN

my $app = make_zip("$t/app.qev",
    'META.yml'       => "---\ndist_name: app\nqev:\n  clean: 1\n",
    'script/main.pl' => $main,
    'lib/Late.pm'    => "package Late;\nsub hi { 'loaded after the child' }\n1;\n",
);
my $packed = "$t/packed";
my $r = run(command => [$QEVL, '-q', '-B', "-O$packed", $app], tmp => $t);
is $r->{exit}, 0, 'packed with clean: 1' or diag $r->{err};

my %start = (
    'launcher start'         => sub { return ([$packed, @_], {}) },
    'direct front-end start' => sub { return ([$FE, "-I$LIB", $app, @_], { QEV_GLOBAL_CLEAN => 1 }) },
);
my @children = (
    { how => 'exit' },
    { how => 'die', err => qr/\Athe child dies\n\z/ },
    { how => 'open' },
    { how => 'system' },
);

for my $kind (sort keys %start) {
    for my $case (@children) {
        my $name = "$kind, a child that ends by $case->{how}";
        my $base = scratch();
        chmod 0700, $base;
        my ($command, $env) = $start{$kind}->($case->{how});
        my $r = run(command => $command, tmp => $base, env => { %$env, QEV_GLOBAL_DEBUG => 1, USER => $LOGIN });
        my ($temp) = @{ seen($r->{out}, 'TEMP') };
        my %got = (
            status   => $r->{exit},
            late     => seen($r->{out}, 'LATE'),     # the parent loads a module afterwards
            dir      => seen($r->{out}, 'DIR'),      # the directory was still there
            removing => scalar(() = $r->{out} =~ /^Removing files in /mg),
            own      => ($temp // '') =~ m{\A\Q$base/\Eqev-[^/]+/temp-\d+\z} ? 1 : 0,
            left     => entries(($temp // $base) =~ s{/[^/]*\z}{}r),  # its user directory, afterwards
        );
        is_deeply \%got, { status => 0, late => ['loaded after the child'], dir => ['yes'],
                           removing => 1, own => 1, left => '' }, $name
            or diag $r->{err};
        like $r->{err}, $case->{err} // qr/\A\z/, "$name: standard error";
    }
}

done_testing;
