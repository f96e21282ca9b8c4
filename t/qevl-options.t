#!/usr/bin/perl
# The packer options of the loader as a user gives them: on the plain
# loader (qevl-raw, which finds the runtime modules through -I), on qevl
# (the dist letters, "--reuse"), and on a program packed with an archive,
# where only "--qev-options" opens them.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Archive::Zip qw(:ERROR_CODES);
use File::Path qw(make_path);
use Test::More;
use QevlTest qw($LIB product scratch run seen write_file read_file make_zip);

my $raw  = product('qevl-raw');
my $qevl = product('qevl');

# Prints what a script sees of the options' effects.
my $PROBE = <<'END';
print "0=<$0>\n";
print "ARGV=<$_>\n" for @ARGV;
print "INC=<$_>\n" for grep { !ref } @INC;
print "QEV_INC=<$_>\n" for @QEV::QEV_INC;
print 'WHICH=<', (eval { require Which; $Which::NAME } // 'none'), ">\n";
print 'WRAP=<', ($INC{'Text/Wrap.pm'} && defined &Text::Wrap::wrap ? 'loaded' : 'no'), ">\n";
END

# Run on qevl-raw in a directory holding the probe (also under the name
# "-X"), the archives one.qev and two.qev (each with its own Which.pm) and
# the directories a and b. %t: that directory. Each expectation names the
# probe's lines it compares (INC: the first entries only).
my @option_cases = (
    { name => '-I: directories in front of @INC, in the order given',
      args => ["-I$LIB", '-I%t/a', '-I%t/b', 'probe.pl'],
      INC => [$LIB, '%t/a', '%t/b'], WRAP => ['no'], ARGV => [] },
    { name => '-M loads the module at once',
      args => ["-I$LIB", '-MText::Wrap', 'probe.pl'], WRAP => ['loaded'] },
    { name => '-M with a module that cannot be loaded: ignored',
      args => ["-I$LIB", '-MNo::Such::Module', 'probe.pl', 'a'], ARGV => ['a'] },
    { name => '-A twice: the archive given last is searched first',
      args => ["-I$LIB", '-A%t/one.qev', '-A%t/two.qev', 'probe.pl'],
      QEV_INC => ['%t/two.qev', '%t/one.qev'], WHICH => ['two'] },
    { name => '-A twice, the other way round',
      args => ["-I$LIB", '-A%t/two.qev', '-A%t/one.qev', 'probe.pl'],
      QEV_INC => ['%t/one.qev', '%t/two.qev'], WHICH => ['one'] },
    { name => '-A with an archive that does not exist: ignored',
      args => ["-I$LIB", '-A%t/none.qev', 'probe.pl'], QEV_INC => [], WHICH => ['none'] },
    { name => 'an unknown option ends the options and is the script to run',
      args => ["-I$LIB", '-X', '-q', '-I%t/a'], 0 => ['-X'], ARGV => ['-q', '-I%t/a'] },
    { name => 'options after the script name belong to the script',
      args => ["-I$LIB", 'probe.pl', '-I%t/a', '--qev-options'],
      0 => ['probe.pl'], ARGV => ['-I%t/a', '--qev-options'] },
);
for my $case (@option_cases) {
    subtest "qevl-raw: $case->{name}" => sub {
        my $t = scratch();
        write_file("$t/$_", $PROBE) for 'probe.pl', '-X';
        make_path("$t/a", "$t/b");
        for my $name ('one', 'two') {
            make_zip("$t/$name.qev", 'lib/Which.pm' => "package Which;\nour \$NAME = '$name';\n1;\n");
        }
        my $fill = sub { [ map { s/%t/$t/gr } @{ $_[0] } ] };
        my $r = run(command => [$raw, @{ $fill->($case->{args}) }], tmp => $t);
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        is $r->{err}, '', 'nothing on standard error';
        for my $what (qw(0 ARGV INC QEV_INC WHICH WRAP)) {
            next unless $case->{$what};
            my $want = $fill->($case->{$what});
            my $got = seen($r->{out}, $what);
            splice @$got, scalar @$want if $what eq 'INC';
            is_deeply $got, $want, $what;
        }
    };
}

# -q and -L, seen through the progress line of a clean run's end. %t: the
# run's directory; "log" holds a line before the run.
my $REMOVING = qr{^Removing files in "[^"\n]*/temp-\d+"\n}m;
my @progress_cases = (
    { name => 'without -q: on standard output', args => [], out => $REMOVING, log => qr/\Aold\n\z/ },
    { name => '-q: nowhere', args => ['-q'], out => qr/\Ahi\n\z/, log => qr/\Aold\n\z/ },
    { name => '-L: appended to the log, not on standard output', args => ['-L%t/log'],
      out => qr/\Ahi\n\z/, log => qr/\Aold\n$REMOVING\z/ },
);
for my $case (@progress_cases) {
    subtest "qevl-raw, progress lines: $case->{name}" => sub {
        my $t = scratch();
        write_file("$t/hi.pl", "print \"hi\\n\";\n");
        write_file("$t/log", "old\n");
        my @args = map { s/%t/$t/gr } @{ $case->{args} };
        my $r = run(command => [$raw, "-I$LIB", @args, 'hi.pl'], tmp => $t,
                    env => { QEV_GLOBAL_CLEAN => 1 });
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        is $r->{err}, '', 'nothing on standard error';
        like $r->{out}, qr/\Ahi\n/, 'the script ran';
        like $r->{out}, $case->{out}, 'standard output';
        like read_file("$t/log"), $case->{log}, 'the log';
    };
}

subtest 'qevl-raw: a log that cannot be opened' => sub {
    my $t = scratch();
    write_file("$t/hi.pl", "print \"hi\\n\";\n");
    my $r = run(command => [$raw, "-I$LIB", "-L$t/missing/log", 'hi.pl'], tmp => $t);
    ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
    like $r->{err}, qr/\AXXX: Cannot open log: No such file or directory at .*\n\z/, 'the message, once';
    is $r->{out}, '', 'the script did not run';
};

# The dist letters on qevl, in a directory "My-Dist" holding a blib/ tree.
my @dist_cases = (
    { name => '-p without an argument: the archive is named after the directory',
      args => ['-p'], written => ['My-Dist.qev'] },
    { name => '-p with one argument', args => ['-p', 'x'], written => ['x.qev'] },
    { name => '-p with two arguments: one archive each; a value after the letter is ignored',
      args => ['-pignored', 'x', 'y.qev'], written => ['x.qev', 'y.qev'] },
    { name => '-i: not supported', args => ['-i'],
      err => qr/\AQEV::Dist::install_qev: not supported \(.*\)\n\z/ },
    { name => '-v with two arguments: refused at the first',
      args => ['-v', 'a', 'b'], err => qr/\AQEV::Dist::verify_qev: not supported \(.*\)\n\z/ },
);
for my $case (@dist_cases) {
    subtest "qevl, dist letter: $case->{name}" => sub {
        my $t = scratch();
        my $dir = "$t/My-Dist";
        make_path("$dir/blib/lib/My", "$dir/blib/script");
        write_file("$dir/blib/lib/My/Mod.pm", "package My::Mod;\n1;\n");
        write_file("$dir/blib/script/tool", "print \"tool\\n\";\n");
        my $r = run(command => [$qevl, @{ $case->{args} }], tmp => $t, dir => $dir);
        if ($case->{err}) {
            ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
            like $r->{err}, $case->{err}, 'the message';
            is $r->{out}, '', 'nothing written';
            return;
        }
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        is $r->{err}, '', 'nothing on standard error';
        is $r->{out}, join('', map { qq{Written as "$_"\n} } @{ $case->{written} }), 'one line per archive';
        for my $name (@{ $case->{written} }) {
            my $zip = Archive::Zip->new;
            ok -f "$dir/$name" && $zip->read("$dir/$name") == AZ_OK, "$name is a zip archive" or next;
            ok $zip->memberNamed($_), "$name holds $_" for 'lib/My/Mod.pm', 'script/tool';
        }
    };
}

# QEV_APP_REUSE: removed when inherited, set by "--reuse" (which reads no
# other option) for the script run by qevl.
my $REUSE = <<'END';
print 'REUSE=<', $ENV{QEV_APP_REUSE} // 'none', ">\n";
print "ARGV=<$_>\n" for @ARGV;
END
my @reuse_cases = (
    { name => 'inherited: removed', env => { QEV_APP_REUSE => 'inherited' },
      args => ['reuse.pl', 'a'], REUSE => ['none'], ARGV => ['a'] },
    { name => '"--reuse VALUE": the script sees VALUE', env => { QEV_APP_REUSE => 'inherited' },
      args => ['--reuse', 'the value', 'reuse.pl', 'a', '-q'],
      REUSE => ['the value'], ARGV => ['a', '-q'] },
    { name => '"--reuse" reads no other option', args => ['--reuse', 'v', '-Ifoo', 'reuse.pl'],
      err => qq{qev.pl: Can't open perl script "-Ifoo": No such file or directory\n} },
);
for my $case (@reuse_cases) {
    subtest "qevl, QEV_APP_REUSE: $case->{name}" => sub {
        my $t = scratch();
        write_file("$t/reuse.pl", $REUSE);
        my $r = run(command => [$qevl, @{ $case->{args} }], tmp => $t, env => $case->{env});
        if ($case->{err}) {
            ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
            is $r->{err}, $case->{err}, 'the message';
            is $r->{out}, '', 'the script did not run';
            return;
        }
        is $r->{exit}, 0, 'status 0' or diag $r->{err};
        is $r->{err}, '', 'nothing on standard error';
        is_deeply seen($r->{out}, $_), $case->{$_}, $_ for 'REUSE', 'ARGV';
    };
}

# A program packed with an archive ("qevl -B -Oprog app.qev"): its arguments
# belong to the application unless the first is "--qev-options".
subtest 'a packed program: --qev-options opens the options, once' => sub {
    my $t = scratch();
    make_zip("$t/app.qev",
        'script/main.pl' => "$REUSE" . "print 'GREET=<', Greet::hello(), \">\\n\" if eval { require Greet };\n",
        'lib/Greet.pm' => "package Greet;\nsub hello { 'hi' }\n1;\n");
    my $packed = run(command => [$qevl, '-q', '-B', "-O$t/prog", "$t/app.qev"], tmp => $t);
    is $packed->{exit}, 0, 'packed: status 0' or diag $packed->{err};
    is $packed->{err}, '', 'packed: nothing on standard error';
    is $packed->{out}, '', 'packed: no progress lines (-q)';
    return unless -x "$t/prog";

    my @cases = (
        { name => 'all arguments to the application', args => ['-q', 'a', '--qev-options'],
          ARGV => ['-q', 'a', '--qev-options'] },
        { name => 'a second "--qev-options" ends the options and stays',
          args => ['--qev-options', '--qev-options', 'a'], ARGV => ['--qev-options', 'a'] },
        { name => 'an unknown option ends the options and stays',
          args => ['--qev-options', '-q', '-X', 'a'], ARGV => ['-X', 'a'] },
        { name => 'an inherited QEV_APP_REUSE is removed', env => { QEV_APP_REUSE => 'inherited' },
          args => ['a'], ARGV => ['a'], REUSE => ['none'] },
        { name => '"--reuse" after "--qev-options" sets it',
          args => ['--qev-options', '--reuse', 'V', 'a'], ARGV => ['a'], REUSE => ['V'] },
    );
    for my $case (@cases) {
        my $r = run(command => ["$t/prog", @{ $case->{args} }], tmp => $t, env => $case->{env});
        is $r->{exit}, 0, "$case->{name}: status 0" or diag $r->{err};
        is $r->{err}, '', "$case->{name}: nothing on standard error";
        is_deeply seen($r->{out}, 'GREET'), ['hi'], "$case->{name}: the application ran";
        is_deeply seen($r->{out}, 'ARGV'), $case->{ARGV}, "$case->{name}: \@ARGV";
        is_deeply seen($r->{out}, 'REUSE'), $case->{REUSE}, "$case->{name}: QEV_APP_REUSE"
            if $case->{REUSE};
    }
};

done_testing;
