#!/usr/bin/perl
# Steps of the bootstrap that a run shows only in what it leaves behind: the
# arguments taken from the numbered variables, the loading of the module
# records (each compiled when first required, once; a failing one fails its
# caller alone; the hook's lookup by suffix), the cache name read from the trailer on a
# start of the front-end itself, the front-end's own removal of a
# per-process directory, the bootstrap's own per-process directory (locked
# while it runs, removed without following a link, what resists handed to
# the background only on a path no other account can change), and a loader
# part that is a script.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Copy qw(copy);
use QevlTest qw($TOP $LIB product scratch run seen write_file read_file entries install_frontend);
use PackedReader qw(take_apart crc_of);
use QevRun ();

my $FE  = install_frontend();
my $RAW = product('qevl-raw');
# The bootstrap names the user directory after the effective user, the
# native side after USER: the same name, so that both choose one directory.
my $ME = getpwuid($>) // die "no login name for user $>\n";
my $USER_DIR = 'qev-' . ($ME =~ s/\W/_/gr);

# A script that shows its arguments and the numbered variables it sees.
my $SHOW_ARGS = <<'END';
print 'ARGV=<', (defined $_ ? $_ : 'undef'), ">\n" for @ARGV;
print "ENV=<$_=$ENV{$_}>\n" for sort grep { /\AQEV_ARG/ } keys %ENV;
END

subtest 'arguments from QEV_ARGV_<n>, and the removal of stray ones' => sub {
    my @cases = (
        { name => 'QEV_ARGV_0 set: QEV_ARGV_1 .. QEV_ARGC - 1 replace the command line; all stay',
          env  => { QEV_INITIALIZED => '1', QEV_ARGV_0 => 'app', QEV_ARGC => '5',
                    QEV_ARGV_1 => "-I$LIB", QEV_ARGV_2 => 'show.pl', QEV_ARGV_3 => 'a b',
                    QEV_ARGV_4 => '', QEV_ARGV_5 => 'past the count' },
          restored => 1, args => ['from the command line'],
          argv => ['a b', ''],
          left => ['QEV_ARGC=5', 'QEV_ARGV_0=app', "QEV_ARGV_1=-I$LIB", 'QEV_ARGV_2=show.pl',
                   'QEV_ARGV_3=a b', 'QEV_ARGV_4=', 'QEV_ARGV_5=past the count'] },
        { name => 'a missing numbered variable is an undefined argument',
          env  => { QEV_INITIALIZED => '1', QEV_ARGV_0 => 'app', QEV_ARGC => '5',
                    QEV_ARGV_1 => "-I$LIB", QEV_ARGV_2 => 'show.pl', QEV_ARGV_4 => 'z' },
          restored => 1, args => [],
          argv => ['undef', 'z'],
          left => ['QEV_ARGC=5', 'QEV_ARGV_0=app', "QEV_ARGV_1=-I$LIB", 'QEV_ARGV_2=show.pl',
                   'QEV_ARGV_4=z'] },
        { name => 'QEV_ARGV_0 "0" counts as absent: every QEV_ARGV_ variable goes',
          env  => { QEV_INITIALIZED => '1', QEV_ARGV_0 => '0', QEV_ARGC => '2',
                    QEV_ARGV_1 => 'x', QEV_ARGV_7 => 'stray', QEV_ARGV_X => 'stray' },
          args => ['cmd a', 'b'],
          argv => ['cmd a', 'b'],
          left => ['QEV_ARGC=2'] },
        { name => 'QEV_ARGV_0 absent: the stray ones go',
          env  => { QEV_INITIALIZED => '1', QEV_ARGV_1 => 'x', QEV_ARGV_2 => 'y' },
          args => ['c'],
          argv => ['c'],
          left => [] },
        { name => 'no launcher prepared the start: QEV_ARGV_0 and QEV_ARGC are dropped first',
          env  => { QEV_ARGV_0 => 'app', QEV_ARGC => '2', QEV_ARGV_1 => 'x' },
          args => ['d'],
          argv => ['d'],
          left => [] },
    );
    for my $case (@cases) {
        my $t = scratch();
        write_file("$t/show.pl", $SHOW_ARGS);
        # Without restored arguments the command line names the script.
        my @args = $case->{restored} ? @{ $case->{args} } : ("-I$LIB", 'show.pl', @{ $case->{args} });
        my $r = run(command => [$FE, @args], tmp => $t, env => $case->{env});
        is $r->{exit}, 0, "$case->{name}: status 0" or diag $r->{err};
        is_deeply seen($r->{out}, 'ARGV'), $case->{argv}, "$case->{name}: \@ARGV";
        is_deeply seen($r->{out}, 'ENV'), $case->{left}, "$case->{name}: the variables left";
    }

    my $t = scratch();
    write_file("$t/show.pl", $SHOW_ARGS);
    my $r = run(command => [$FE, "-I$LIB", 'show.pl'], tmp => $t,
                env => { QEV_INITIALIZED => '1', QEV_ARGV_0 => 'app', QEV_ARGV_1 => 'x' });
    isnt $r->{exit}, 0, 'QEV_ARGC absent: no arguments at all, so no script to run';
    like $r->{err}, qr/\AUsage: /, '... the usage text';
};

# A program made by hand: the plain launcher, the runtime modules and the
# given records, no zip, a trailer with the given cache name.
sub program_with_records {
    my ($out, $cache, @records) = @_;
    my $bytes = read_file($RAW);
    my $loader = length $bytes;
    my @runtime = map { (s{\A\Q$LIB\E/}{}r, read_file($_)) }
        glob("$LIB/QEV.pm $LIB/QEV/*.pm $LIB/QEV/Filter/*.pm");
    while (my ($path, $content) = splice @runtime, 0, 2) {
        my $name = crc_of($content) . "/$path";
        $bytes .= 'FILE' . pack('N', length $name) . $name . pack('N', length $content) . $content;
    }
    while (my ($path, $content) = splice @records, 0, 2) {
        my $name = crc_of($content) . "/$path";
        $bytes .= 'FILE' . pack('N', length $name) . $name . pack('N', length $content) . $content;
    }
    $bytes .= $cache . ("\0" x (41 - length $cache)) . 'CACHE';
    $bytes .= pack('N', length($bytes) - $loader) . "\nQEV.pm\n";
    return write_file($out, $bytes, 0755);
}

subtest 'records on demand: compiled when first required, once; lookup by suffix; a failing file' => sub {
    my $loaded = sub { "push \@main::LOADED, '$_[0]';\n" };
    my @records = (
        'Alpha.pm' => $loaded->('Alpha.pm')
            . "do 'after.pl'; do 'after.pl';\n"         # a record is served once
            . "require 'Suffixed.pm';\n"                 # found as Deep/Name/Suffixed.pm
            . "require 'a+b.pm';\n"                      # the suffix is compared literally
            . "1;\n",
        'Beta.pm'               => $loaded->('Beta.pm') . "1;\n",
        'Deep/Name/Suffixed.pm' => $loaded->('Deep/Name/Suffixed.pm') . "1;\n",
        'Weird/a+b.pm'          => $loaded->('Weird/a+b.pm') . "1;\n",
        'Zeta.pm'               => $loaded->('Zeta.pm') . "require later;\n1;\n",
        'after.pl'              => $loaded->('after.pl') . "1;\n",
        'fails.pl'              => $loaded->('fails.pl') . "die qq{fails.pl dies\\n};\n",
        'later.pm'              => $loaded->('later.pm') . "1;\n",
        # A host module's name: the record is what a later require gets.
        'Text/Abbrev.pm'        => $loaded->('Text/Abbrev.pm') . "package Text::Abbrev; our \$FROM = 'record';\n1;\n",
        # Ends like the pragma's name but is another package: never its stand-in.
        'Digest/base.pm'        => $loaded->('Digest/base.pm') . "package Digest::base;\n1;\n",
    );
    my $t = scratch();
    my $program = program_with_records("$t/loop", 'loop', @records);
    write_file("$t/show.pl", <<'END');
print "AT_START=<$_>\n" for @main::LOADED;
require Alpha;
require Zeta;
require Zeta;
my $failed = do 'fails.pl';
print "FAILED=<", (defined $failed ? 'no' : $@ =~ s/\n\z//r), ">\n";
require Text::Abbrev;
print "FROM=<$Text::Abbrev::FROM>\n";
print "INC=<", ($INC{'Text/Abbrev.pm'} =~ m{\A/loader/} ? 'record' : $INC{'Text/Abbrev.pm'}), ">\n";
require base;
print "BASE=<", (defined &base::import ? 'pragma' : 'another package'), ">\n";
print "LOADED=<$_>\n" for @main::LOADED;
print "CACHED=<$_>\n" for grep { exists $QEV::Heavy::ModuleCache{$_} } 'Beta.pm', 'Alpha.pm';
END
    my $r = run(command => [$program, 'show.pl'], tmp => $t);
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    is $r->{err}, '', 'nothing on standard error';
    is_deeply seen($r->{out}, 'AT_START'), [], 'no record of its own is compiled before the script runs';
    is_deeply seen($r->{out}, 'LOADED'), [
        'Alpha.pm', 'after.pl', 'Deep/Name/Suffixed.pm', 'Weird/a+b.pm',
        'Zeta.pm', 'later.pm', 'fails.pl', 'Text/Abbrev.pm',
    ], 'each record compiled when first required, once; one never required is never compiled';
    is_deeply seen($r->{out}, 'FAILED'), ['fails.pl dies'], 'a failing file fails its caller alone';
    is_deeply [@{ seen($r->{out}, 'FROM') }, @{ seen($r->{out}, 'INC') }], ['record', 'record'],
        'a module the host has too is served from the record';
    is_deeply seen($r->{out}, 'BASE'), ['pragma'], 'a record of another package is not served by its tail';
    is_deeply seen($r->{out}, 'CACHED'), ['Beta.pm', 'Alpha.pm'], 'every record is in the module cache';
};

subtest 'the front-end started itself: one cache directory, the one the trailer names' => sub {
    my $forty = join '', map { chr(ord('a') + $_ % 26) } 0 .. 39;
    for my $name ('by-t', $forty) {
        my $fe = "$FE-t" . length $name;
        my $r = run(command => [$FE, "-I$LIB", '-q', '-B', "-T$name", "-O$fe"], tmp => scratch(),
                    env => { USER => $ME });
        is $r->{exit}, 0, "-T$name: the front-end packed with its module records and a cache name"
            or diag $r->{err};
        is take_apart(read_file($fe))->{cache_name}, $name, '... in its trailer';
        my $t = scratch();
        write_file("$t/show.pl", "print qq{TEMP=<\$ENV{QEV_TEMP}>\\n};\n");
        $r = run(command => [$fe, 'show.pl'], tmp => $t, env => { USER => $ME });
        is $r->{exit}, 0, 'it runs a script' or diag $r->{err};
        is entries("$t/$USER_DIR"), "cache-$name", 'the native side and the bootstrap chose the same directory';
        is_deeply seen($r->{out}, 'TEMP'), ["$t/$USER_DIR/cache-$name"], 'the script runs in it';
        unlink $fe;
    }
};

subtest 'the front-end removes a per-process directory also after a failed parse' => sub {
    # An object destroyed after the END blocks (the bootstrap's clean-up
    # among them) writes into the private directory again: what is left
    # then is the front-end's to remove.
    my $script = <<'END';
package Late;
sub DESTROY {
    mkdir $ENV{QEV_TEMP};
    open(my $fh, '>', "$ENV{QEV_TEMP}/late") and print "LATE=<written>\n";
}
our $object = bless {}, 'Late';
print "TEMP=<$ENV{QEV_TEMP}>\n";
END
    my @cases = (
        ['exit 3 while the bootstrap is parsed', "exit 3;\n",      3],
        ['a normal end',                          "1;\n",          0],
        ['a death',                               "die qq{no\\n};\n", undef],
    );
    for my $case (@cases) {
        my ($name, $end, $status) = @$case;
        my $t = scratch();
        write_file("$t/late.pl", $script . $end);
        my $r = run(command => [$FE, "-I$LIB", 'late.pl'], tmp => $t,
                    env => { QEV_GLOBAL_CLEAN => '1', USER => $ME });
        if (defined $status) { is $r->{exit}, $status, "$name: status $status" }
        else                 { isnt $r->{exit}, 0, "$name: a failed status" }
        like seen($r->{out}, 'TEMP')->[0] // '', qr{/\Q$USER_DIR\E/temp-\d+\z}, "$name: a per-process directory";
        is_deeply seen($r->{out}, 'LATE'), ['written'], "$name: written again after the END blocks";
        is entries("$t/$USER_DIR"), '', "$name: nothing left in the user directory";
    }
};

# A clean run of a plain perl on the bootstrap: its "temp-<pid>" directory
# is held by a lock on its "qev-in-use" for the whole run, and goes at the
# end without anything reached through a link going with it.
my $CLEAN_RUN = <<'END';
my $temp = $ENV{QEV_TEMP};
print "TEMP=<$temp>\n";
my $free = system($^X, '-e', 'open(my $f, "<", $ARGV[0]) or exit 2; exit(flock($f, 6) ? 0 : 1)',
                  "$temp/qev-in-use") >> 8;
print "LOCK=<", ($free == 1 ? 'held' : $free ? 'missing' : 'free'), ">\n";
mkdir "$temp/$_" or die "$_: $!" for qw(sub sub/swap);
symlink $ENV{VICTIM}, "$temp/$_" or die "$_: $!" for qw(link sub/link);
open(my $fh, '>', "$temp/sub/swap/file") or die $!;
END
# Loaded ahead of the bootstrap: where the removal has examined a directory
# named "swap" and not opened it yet, that directory goes elsewhere and a
# link to the victim takes its place.
my $SWAP = <<'END';
package swap;
require QEV::Unpack;
no warnings 'redefine';
*QEV::_before_opening_dir = sub {
    return unless $_[0] eq 'swap';
    rename 'swap', "$ENV{VICTIM}.moved" or die "rename: $!";
    symlink $ENV{VICTIM}, 'swap' or die "symlink: $!";
};
1;
END
# Loaded ahead of the bootstrap: at the first lock taken on a "temp-"
# directory, that directory is taken away from its name first, as another
# start's sweep would do between its making and its lock.
my $SWEEP = <<'END';
package sweep;
my $swept;
BEGIN {
    *CORE::GLOBAL::flock = sub {
        my $file = readlink "/proc/self/fd/" . fileno($_[0]);
        if (!$swept++ and $file =~ m{\A(.*)/(temp-[^/]*)/qev-in-use\z}) { rename "$1/$2", "$1/gone-$2" or die $! }
        return CORE::flock($_[0], $_[1]);
    };
}
1;
END

subtest 'a clean run of the bootstrap itself: its directory held, then removed, never through a link' => sub {
    my @cases = (
        { name => 'a plain run', with => [], dir => qr/temp-(\d+)/ },
        { name => 'a subdirectory exchanged for a link during the removal', with => ['-Mswap'], dir => qr/temp-(\d+)/,
          moved => 1 },
        { name => 'its directory swept before its lock', with => ['-Msweep'], dir => qr/temp-(\d+)-1/,
          skip => !-d '/proc/self/fd' },
    );
    for my $case (@cases) {
        next if $case->{skip};
        my $t = scratch();
        write_file("$t/run.pl", $CLEAN_RUN);
        write_file("$t/swap.pm", $SWAP);
        write_file("$t/sweep.pm", $SWEEP);
        my $victim = "$t/victim";
        mkdir $_ or die $! for $victim, "$victim/inner";
        write_file("$victim/$_", "keep\n") for qw(file inner/file);
        my $r = run(command => [$^X, "-I$LIB", "-I$t", @{ $case->{with} }, "$TOP/loader/qev.pl", 'run.pl'],
                    tmp => $t, env => { QEV_GLOBAL_CLEAN => '1', VICTIM => $victim });
        is $r->{exit}, 0, "$case->{name}: status 0" or diag $r->{err};
        like seen($r->{out}, 'TEMP')->[0] // '', qr{\A\Q$t/$USER_DIR/\E$case->{dir}\z}, "$case->{name}: its directory";
        is_deeply seen($r->{out}, 'LOCK'), ['held'], "$case->{name}: locked while the run lasts";
        # What the removal left alone (the exchanged directory and its link)
        # a background "rm -rf" takes, which follows no link either.
        for (1 .. 200) {
            last unless grep { /\Atemp-/ } split / /, entries("$t/$USER_DIR") // '';
            select undef, undef, undef, 0.1;
        }
        is join(' ', grep { !/\Agone-/ } split / /, entries("$t/$USER_DIR")), '', "$case->{name}: the directory is gone";
        is_deeply [entries($victim), entries("$victim/inner")], ['file inner', 'file'],
            "$case->{name}: what the links lead to stays";
        is entries("$victim.moved"), 'file', "$case->{name}: the directory taken away stays as it was" if $case->{moved};
    }
};

# What resists the removal of a clean run's directory is handed to "rm -rf"
# on its path from the background, but only when no other account can
# change that path: not for a directory below one that others may write.
subtest 'the background removal only on a path no other account can change' => sub {
    my ($uid, $gid) = (getpwnam 'nobody')[2, 3];
    plan skip_all => 'needs root, setpriv and the user nobody'
        unless $> == 0 && defined $uid && defined QevRun::setpriv();
    for my $case (['a sticky directory', 01777, 1], ['a directory open to all', 0777, 0]) {
        my ($name, $mode, $spawned) = @$case;
        my $t = scratch();
        chmod 0755, $t;
        my $base = "$t/base";
        mkdir $base or die $!;
        chmod $mode, $base;
        # The user directory and the private one in it, as a launcher makes
        # them.
        my $temp = "$base/user/priv";
        for my $dir ("$base/user", $temp) {
            mkdir $dir, 0700 or die $!;
            chown $uid, $gid, $dir or die $!;
        }
        # A directory of root's inside it: the run cannot empty it.
        mkdir "$temp/stuck" or die $!;
        write_file("$temp/stuck/file", '');
        write_file("$t/nothing.pl", '');
        my $r = run(command => [$^X, "-I$LIB", "$TOP/loader/qev.pl", 'nothing.pl'], dir => $t, as => [$uid, $gid],
                    env => { QEV_INITIALIZED => '1', QEV_TEMP => $temp, QEV_CLEAN => '1' });
        is $r->{exit}, 0, "$name: status 0" or diag $r->{err};
        ok -d "$temp/stuck", "$name: what resisted is there";
        my @scripts = grep { /\.cmd\z/ } split / /, entries($base);
        is scalar(@scripts), $spawned, "$name: " . ($spawned ? 'a' : 'no') . ' clean-up script';
        is scalar(() = $r->{out} =~ /^Spawned background process/mg), $spawned, "$name: said so" if $spawned;
        # Let it go, and the script end.
        chmod 0777, "$temp/stuck";
        for (1 .. 150) {
            last unless @scripts and -e "$base/$scripts[0]";
            select undef, undef, undef, 0.1;
        }
        ok !-e $temp, "$name: the background removed it" if $spawned;
    }
};

subtest 'a loader part that is a script: documentation removed unless QEV_VERBATIM' => sub {
    my $text = read_file("$TOP/loader/qev.pl");
    my $pod = "=pod\n\nDOCUMENTATION TO GO\n\n=cut\n";
    $text =~ s/^(package __qev_pl;\n)/$1$pod/m or die 'no package line in qev.pl';
    my @cases = (
        ['#!',   $text,                         qr/\A#!\/usr\/bin\/perl\n#line 2 "([^"\n]+)"\n/],
        ['@rem', "\@rem = 'a batch file';\n$text", qr/\A#line 1 "([^"\n]+)"\n\@rem/],
    );
    for my $case (@cases) {
        my ($kind, $loader, $head) = @$case;
        my $t = scratch();
        my $script = write_file("$t/boot.pl", $loader);
        for my $verbatim (undef, '1') {
            my $how = defined $verbatim ? 'QEV_VERBATIM' : 'by default';
            my $out = "$t/out";
            my $r = run(command => [$^X, $script, "-I$LIB", '-q', "-O$out"], tmp => $t,
                        env => { QEV_VERBATIM => $verbatim });
            is $r->{exit}, 0, "$kind, $how: written" or diag $r->{err};
            my $got = take_apart(read_file($out))->{loader};
            if ($verbatim) {
                ok $got eq $loader, "$kind, $how: the loader part unchanged";
                next;
            }
            unlike $got, qr/DOCUMENTATION TO GO/, "$kind, $how: the documentation is gone";
            my ($named) = $got =~ $head;
            is $named, $script, "$kind, $how: a line directive naming the script";
            my ($code) = $loader =~ /^=cut\n(.*)\z/ms;
            ok index($got, $code) > 0, "$kind, $how: the code after it unchanged";
        }
    }
};

done_testing;
