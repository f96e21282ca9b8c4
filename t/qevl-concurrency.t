#!/usr/bin/perl
# Starts of one build that meet in its private directory: ten at once on an
# empty cache, and a start killed at some point of writing and unpacking,
# followed by one that must not notice.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use POSIX qw(WNOHANG);
use Test::More;
use Time::HiRes qw(sleep time);
use QevlTest qw($USER product scratch run start finish make_zip leftovers);

my $qevl = product('qevl');

# An archive with many small modules, so that unpacking it takes a while;
# its script loads them all.
my $MODULES = 150;
my $EXPECTED = "loaded $MODULES, last $MODULES\n";
sub make_app {
    my ($t) = @_;
    make_zip("$t/app.qev",
        'script/main.pl' => "my \$n = 0;\nfor my \$i (1 .. $MODULES) { require \"M/M\$i.pm\"; \$n++ }\n"
                          . "print \"loaded \$n, last \$M::M$MODULES\::V\\n\";\n",
        map { ("lib/M/M$_.pm" => "package M::M$_;\nour \$V = $_;\n" . "# padding\n" x 40 . "1;\n") }
            1 .. $MODULES);
}

# The one per-build directory below the user directory, if there is one.
sub cache_dir {
    my ($t) = @_;
    my @dirs = glob("$t/qev-$USER/cache-*");
    return @dirs == 1 ? $dirs[0] : undef;
}

subtest 'ten starts at once on an empty cache all succeed' => sub {
    my $t = scratch();
    make_app($t);
    pipe(my $reader, my $writer) or die "pipe: $!";
    my @runs = map { start(command => [$qevl, 'app.qev'], tmp => $t, gate => [$reader, $writer]) } 1 .. 10;
    close $writer;
    close $reader;
    my @results = map { finish($_) } @runs;
    for my $i (0 .. $#results) {
        my $r = $results[$i];
        ok $r->{exit} == 0 && $r->{out} eq $EXPECTED && $r->{err} eq '', "start $i: status 0, the output"
            or diag "status $r->{exit}, signal $r->{signal}\nout: $r->{out}\nerr: $r->{err}";
    }
    my $dir = cache_dir($t);
    ok $dir, 'one per-build directory';
    is scalar(() = glob("$dir/inc-*/lib/M/*.pm")), $MODULES, 'the extraction directory is complete';
    is_deeply leftovers("$t/qev-$USER"), [], 'no temporary name left behind';
};

# When to kill the first start: after a fixed time, or when its unpacking
# has taken the lock, or has written part of the members. The next start
# must get past whatever the killed one left: partial files, a partial
# extraction directory, the lock.
my @kill_points = (
    (map { { name => "after ${_}s", delay => $_ } } 0.02, 0.05, 0.1, 0.2, 0.35, 0.5),
    { name => 'when the unpacking has taken its lock', when => sub { my @l = glob("$_[0]/inc-*.lock"); @l > 0 } },
    { name => 'in the middle of writing the members',
      when => sub { my @f = glob("$_[0]/.inc-*/lib/M/*.pm"); @f >= $MODULES / 3 } },
);
for my $point (@kill_points) {
    subtest "a start killed $point->{name} does not break the next one" => sub {
        my $t = scratch();
        make_app($t);
        my $h = start(command => [$qevl, 'app.qev'], tmp => $t, group => 1);
        my $hit = 0;
        if (defined $point->{delay}) {
            sleep $point->{delay};
            $hit = 1;
        } else {
            my $deadline = time + 30;
            while (time < $deadline and waitpid($h->{pid}, WNOHANG) == 0) {
                my $dir = cache_dir($t);
                last if $dir and $hit = $point->{when}->($dir) ? 1 : 0;
                sleep 0.001;
            }
        }
        kill 'KILL', -$h->{pid};
        my $killed = finish($h);
        note $hit && $killed->{signal} == 9 ? 'killed at that point'
                                            : "the start was over before (status $killed->{exit})";

        my $r = run(command => [$qevl, 'app.qev'], tmp => $t);
        is $r->{exit}, 0, 'the next start: status 0' or diag $r->{err};
        is $r->{out}, $EXPECTED, 'the next start: the output';
        is $r->{err}, '', 'the next start: nothing on standard error';
        my $dir = cache_dir($t);
        is scalar(() = glob("$dir/inc-*/lib/M/*.pm")), $MODULES, 'the extraction directory is complete';
    };
}

done_testing;
