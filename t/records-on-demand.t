#!/usr/bin/perl
# A packed program compiles its module records when they are first
# required: at the start of its script the heavy modules it does not use are
# not loaded, a record required later is served from the program (not from
# the host's library), and a warm start rewrites none of the copies and
# libraries that an earlier start left in the private directory.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use File::Find qw(find);
use PackedReader qw(product_or_skip isolated_work make_zip);
use QevRun qw(run_cmd);

my $QEVL = product_or_skip('qevl');
my $work = isolated_work();

my @HEAVY = qw(Archive/Zip.pm IO/File.pm Compress/Zlib.pm Carp/Heavy.pm Exporter/Heavy.pm QEV/Packer.pm);
my $app = make_zip("$work/app.qev", 'script/main.pl' => <<'MAIN');
print "HEAVY=<$_>\n" for grep { $INC{$_} } qw(Archive/Zip.pm IO/File.pm Compress/Zlib.pm
                                               Carp/Heavy.pm Exporter/Heavy.pm QEV/Packer.pm);
require File::Temp;
print "LATER=<", ($INC{'File/Temp.pm'} =~ m{\A/loader/} ? 'record' : $INC{'File/Temp.pm'}), ">\n";
print "DONE=<yes>\n";
MAIN
my $prog = "$work/prog";
{
    my $r = run_cmd(command => [$QEVL, '-q', '-B', "-O$prog", $app], dir => $work);
    is $r->{exit}, 0, 'packed with the records of qevl' or BAIL_OUT($r->{err});
}

sub seen { my ($out, $tag) = @_; return [ $out =~ /^\Q$tag\E=<(.*)>$/mg ] }

# The record copies and libraries in the private directories: path => mtime.
sub copies {
    my %file;
    find({ no_chdir => 1, wanted => sub {
        $file{$_} = join ' ', (stat $_)[7, 9] if -f $_ && m{/[0-9a-f]{8}\.(?:pm|so)\z};
    } }, "$work/tmp");
    return \%file;
}

mkdir "$work/tmp", 0700;
my %env = (TMPDIR => "$work/tmp");
my @starts = map { run_cmd(command => [$prog], dir => $work, env => \%env) } qw(cold warm);
for my $i (0, 1) {
    my $r = $starts[$i];
    my $which = $i ? 'warm' : 'cold';
    is_deeply [$r->{exit}, $r->{err}, seen($r->{out}, 'DONE')], [0, '', ['yes']], "$which start: the script runs"
        or diag $r->{err};
    is_deeply seen($r->{out}, 'HEAVY'), [], "$which start: none of @HEAVY is loaded when the script starts";
    is_deeply seen($r->{out}, 'LATER'), ['record'], "$which start: a record required later is served from the program";
}

my $before = copies();
ok scalar(keys %$before), 'the copies of the records the starts used are in the private directory';
sleep 1;    # a rewrite would show in the modification time
my $again = run_cmd(command => [$prog], dir => $work, env => \%env);
is $again->{exit}, 0, 'another warm start' or diag $again->{err};
is_deeply copies(), $before, 'it rewrites no copy and no library, and adds none';

# Started by a relative name, the start makes the program's path absolute
# from the working directory without starting a process for it: a "pwd"
# first on PATH would leave a mark.
{
    mkdir "$work/bin";
    open my $fh, '>', "$work/bin/pwd" or die "$work/bin/pwd: $!";
    print $fh "#!/bin/sh\ntouch '$work/pwd-ran'\necho /nowhere\n";
    close $fh;
    chmod 0755, "$work/bin/pwd";
    for my $name ('./prog', '../' . (split m{/}, $work)[-1] . '/prog') {
        unlink "$work/pwd-ran";
        my $r = run_cmd(command => [$prog], argv0 => $name, dir => $work,
                        env => { %env, PATH => "$work/bin:/usr/bin:/bin" });
        is $r->{exit}, 0, "started as $name" or diag $r->{err};
        ok !-e "$work/pwd-ran", "started as $name: no pwd process";
    }
}

done_testing;
