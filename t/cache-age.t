#!/usr/bin/perl
# Old caches go: a start marks its cache used (again when the mark is an
# hour old), and then, at most once a day, removes the user's caches that
# nobody used for 30 days (or the days that QEV_GLOBAL_CACHE_DAYS gives),
# never one that a running start holds.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use QevlTest qw($USER product scratch run start finish seen write_file make_zip entries);

my $qevl = product('qevl');

my $DAY   = 24 * 60 * 60;
my $MARK  = 'qev-in-use';
my $STAMP = 'qev-last-sweep';

# A cache as a build leaves it, its mark (or without one, as earlier builds
# left theirs, the directory) last touched $days ago.
sub fake_cache {
    my ($userdir, $name, $days, %o) = @_;
    my $dir = "$userdir/$name";
    mkdir $dir, 0700 or die "$dir: $!";
    mkdir "$dir/inc-0badcafe" or die "$dir: $!";
    write_file("$dir/inc-0badcafe/M.pm", "1;\n");
    my $when = time - $days * $DAY;
    if (!$o{unmarked}) {
        write_file("$dir/$MARK", '');
        utime $when, $when, "$dir/$MARK" or die "$dir/$MARK: $!";
    }
    utime $when, $when, $dir or die "$dir: $!";
    return $dir;
}

sub user_dir {
    my ($t) = @_;
    my $userdir = "$t/qev-$USER";
    mkdir $userdir, 0700 unless -d $userdir;
    return $userdir;
}

my $SHOW = qq{print "TEMP=<\$ENV{QEV_TEMP}>\\n";\n};

subtest 'a start removes the caches unused for 30 days and keeps the others' => sub {
    my $t = scratch();
    my $userdir = user_dir($t);
    my %cases = (
        'cache-' . ('a' x 40) => [40, 0, 'marked 40 days ago'],
        'cache-' . ('b' x 40) => [40, 0, 'an earlier build\'s, unmarked, 40 days old', unmarked => 1],
        'cache-' . ('c' x 40) => [3, 1, 'marked 3 days ago'],
        'cache-' . ('d' x 40) => [29, 1, 'marked 29 days ago'],
        'cache-by-hand'       => [400, 1, 'a name not given by a build'],
    );
    fake_cache($userdir, $_, $cases{$_}[0], @{ $cases{$_} }[3 .. $#{ $cases{$_} }]) for keys %cases;
    symlink("$userdir/cache-" . ('c' x 40), "$userdir/cache-" . ('e' x 40)) or die $!;

    write_file("$t/show.pl", $SHOW);
    my $r = run(command => [$qevl, 'show.pl'], tmp => $t);
    is $r->{exit}, 0, 'the program runs' or diag $r->{err};
    is $r->{err}, '', 'and says nothing about it';
    for my $name (sort keys %cases) {
        is -e "$userdir/$name" ? 1 : 0, $cases{$name}[1], $cases{$name}[2]
            . ($cases{$name}[1] ? ': kept' : ': removed');
    }
    ok -l "$userdir/cache-" . ('e' x 40), 'a symbolic link is left alone';
    my ($own) = @{ seen($r->{out}, 'TEMP') };
    ok -f "$own/$MARK", 'the start marked its own cache' if $own;
    ok -f "$userdir/$STAMP", 'and noted the day of the removal';
    is_deeply [grep { /\Agone-/ } split / /, entries($userdir)], [], 'nothing half removed is left';

    # Later the same day nothing more goes, however old (the start's own
    # mark is renewed, which is when it looks).
    fake_cache($userdir, 'cache-' . ('f' x 40), 90);
    my $hours_ago = time - 2 * 60 * 60;
    utime $hours_ago, $hours_ago, "$own/$MARK" if $own;
    $r = run(command => [$qevl, 'show.pl'], tmp => $t);
    is $r->{exit}, 0, 'a second start runs';
    ok -d "$userdir/cache-" . ('f' x 40), 'and removes nothing: once a day at most';
};

subtest 'QEV_GLOBAL_CACHE_DAYS sets the age in whole days' => sub {
    my @settings = (
        { days => '2',   kept => [1],          gone => [3, 40] },
        { days => '365', kept => [1, 3, 40],   gone => [400] },
        { days => '0',   kept => [1, 3, 40, 400], gone => [], why => 'never' },
        { days => 'two', kept => [1, 3],       gone => [40, 400], why => 'not a number: 30' },
    );
    for my $s (@settings) {
        my $t = scratch();
        my $userdir = user_dir($t);
        my %name;
        for my $days (@{ $s->{kept} }, @{ $s->{gone} }) {
            $name{$days} = sprintf 'cache-%040d', $days;
            fake_cache($userdir, $name{$days}, $days);
        }
        write_file("$t/show.pl", $SHOW);
        my $label = "QEV_GLOBAL_CACHE_DAYS=$s->{days}" . ($s->{why} ? " ($s->{why})" : '');
        my $r = run(command => [$qevl, 'show.pl'], tmp => $t,
                    env => { QEV_GLOBAL_CACHE_DAYS => $s->{days} });
        is $r->{exit}, 0, "$label: the program runs" or diag $r->{err};
        ok -d "$userdir/$name{$_}", "$label: used $_ days ago, kept" for @{ $s->{kept} };
        ok !-e "$userdir/$name{$_}", "$label: used $_ days ago, removed" for @{ $s->{gone} };
    }
};

subtest 'a cache in use stays, however old its mark' => sub {
    my $t = scratch();
    my $userdir = user_dir($t);
    # A long run of an archive, in a cache of its own, until told to end.
    make_zip("$t/long.qev", 'script/main.pl' => <<'END');
open my $ready, '>', 'ready' or die; close $ready;
select undef, undef, undef, 0.05 until -e 'go';
print "TEMP=<$ENV{QEV_TEMP}>\n";
END
    my $long = start(command => [$qevl, 'long.qev'], tmp => $t);
    my $until = time + 60;
    select undef, undef, undef, 0.05 until -e "$t/ready" || time > $until;
    ok -e "$t/ready", 'the long run is running' or return;
    my ($held) = grep { -f "$_/$MARK" } glob("$userdir/cache-*");
    ok $held, 'its cache is marked' or return;
    my $old = time - 400 * $DAY;
    utime $old, $old, "$held/$MARK", $held;

    write_file("$t/show.pl", $SHOW);
    my $r = run(command => [$qevl, 'show.pl'], tmp => $t);
    is $r->{exit}, 0, 'another program runs meanwhile' or diag $r->{err};
    my ($own) = @{ seen($r->{out}, 'TEMP') };
    ok -f "$userdir/$STAMP", 'and looked for old caches';
    ok -d $held, 'the cache in use is kept';

    write_file("$t/go", '');
    my $end = finish($long);
    is $end->{exit}, 0, 'the long run ends well' or diag $end->{err};
    is_deeply seen($end->{out}, 'TEMP'), [$held], 'in its cache';

    # Once it has ended and a day has passed, the old cache goes.
    unlink "$userdir/$STAMP";
    utime $old, $old, "$held/$MARK";
    my $yesterday = time - $DAY;
    utime $yesterday, $yesterday, "$own/$MARK" if $own;
    $r = run(command => [$qevl, 'show.pl'], tmp => $t);
    is $r->{exit}, 0, 'a later start runs';
    ok !-e $held, 'and removes the cache nobody holds any more';
};

done_testing;
