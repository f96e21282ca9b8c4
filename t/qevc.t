#!/usr/bin/perl
# qevc, the archive builder: the archive it writes, the modules it finds,
# its errors, how it hands the archive to qevl, and (with a built qevl)
# the executables it makes.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Config;
use Digest::MD5 qw(md5_hex);
use File::Basename qw(basename dirname);
use File::Path qw(make_path);
use File::Spec;
use File::Temp qw(tempdir);
use Pod::Checker ();
use VostrelTest qw($TOP $VOSTREL game write_file read_file files_in run entry);
use QevRun qw(run_cmd sandbox_unavailable);

my $QEVC  = "$TOP/tools/qevc";
my $BUILD = $ENV{QEV_BUILD_DIR} // "$TOP/build";
my $SO    = $Config{dlext};

sub qevc {
    my ($dir, @args) = @_;
    return run(script => $QEVC, dir => $dir, args => \@args);
}

sub zip_of {
    my ($path) = @_;
    my $zip = Archive::Zip->new;
    $zip->read($path) == AZ_OK or die "$path is not a readable zip";
    return $zip;
}

sub names_of { return map { $_->fileName } $_[0]->members }

# A module as it goes into the archive: through the source filters.
sub filtered {
    my ($text, $path, $name) = @_;
    require lib;
    lib->import("$TOP/lib");
    require QEV::Filter::PodStrip;
    require QEV::Filter::PatchContent;
    # No file name in front: the runtime names a module by where it is placed.
    QEV::Filter::PodStrip->new->apply(\$text);
    return QEV::Filter::PatchContent->new->apply(\$text, $path, $name);
}

sub content_of {
    my ($zip, $name) = @_;
    my ($content, $status) = $zip->contents($name);
    return $status == AZ_OK ? $content : undef;
}

# Writes files below $dir: relative name => content.
sub files {
    my ($dir, %files) = @_;
    for my $name (keys %files) {
        (my $parent = "$dir/$name") =~ s{/[^/]*\z}{};
        make_path($parent);
        write_file("$dir/$name", $files{$name});
    }
}

# A stand-in for qevl: logs its arguments and a copy of its input, and
# writes "packed" to its -O file; exits with $QEVL_STUB_STATUS.
sub stub_qevl {
    my ($path) = @_;
    files(dirname($path), basename($path) => <<'END');
#!/bin/sh
printf '%s\n' "$@" > "$QEVL_STUB_LOG"
printf '%s\n' "$0" > "$QEVL_STUB_LOG.who"
cp "$4" "$QEVL_STUB_LOG.zip"
printf packed > "${3#-O}"
[ "$QEVL_STUB_STATUS" = kill ] && kill -9 $$
exit "${QEVL_STUB_STATUS:-0}"
END
    chmod 0755, $path;
}

my $META = <<'END';
build_requires: {}
conflicts: {}
dist_name: vostrel
distribution_type: qev
dynamic_config: 0
generated_by: 'qevc version 1.012
license: unknown
qev:
  clean: CLEAN
  signature: ''
  verbatim: 0
  version: 1.005
END

for my $case ([[], 0], [['--clean'], 1]) {
    my ($options, $clean) = @$case;
    subtest "the archive of vostrel.pl (@$options): members, MANIFEST, META.yml, storage" => sub {
        my $dir = tempdir(CLEANUP => 1);
        my $r = qevc($dir, @$options, '--script-member-name', '-o', 'vostrel.qev', $VOSTREL);
        is_deeply [@$r{qw(exit out err)}], [0, '', ''], 'status 0, quiet';
        is files_in($dir), 'vostrel.qev', 'the archive alone, no temporary file left';
        my $zip = zip_of("$dir/vostrel.qev");
        my @names = names_of($zip);

        is_deeply [@names[0 .. 3]], ['lib/', 'script/', 'MANIFEST', 'META.yml'], 'first members';
        is_deeply [@names[-2, -1]], ['script/main.pl', 'script/vostrel.pl'], 'last members';
        my @libs = @names[4 .. $#names - 2];
        is_deeply [grep { !m{\Alib/.} } @libs], [], 'the rest lies under lib/';
        is_deeply \@libs, [sort @libs], 'lib/ members in sorted order';
        my %have = map { $_ => 1 } @libs;
        for my $module (qw(strict.pm warnings.pm Fcntl.pm constant.pm XSLoader.pm
                           warnings/register.pm), "auto/Fcntl/Fcntl.$SO") {
            ok $have{"lib/$module"}, "lib/$module packed";
        }
        require Fcntl;
        is content_of($zip, 'lib/Fcntl.pm'), filtered(read_file($INC{'Fcntl.pm'}), $INC{'Fcntl.pm'}, 'Fcntl.pm'),
            'a module stored as the source filters make it';
        is content_of($zip, 'script/main.pl'), read_file("$TOP/script/main.pl"),
            'script/main.pl is the project\'s entry script byte for byte';
        is content_of($zip, 'script/vostrel.pl'), read_file($VOSTREL), 'the program unchanged';

        (my $meta = $META) =~ s/CLEAN/$clean/;
        is content_of($zip, 'META.yml'), $meta, 'META.yml';

        my @lines = split /\n/, content_of($zip, 'MANIFEST'), -1;
        like $lines[0], qr/\A {4}<!--.*\binside the archive\b.*\bbrowser\b.*archive links.*-->\z/,
            'MANIFEST: first line, the comment';
        is_deeply [@lines[1 .. $#lines - 1]], [grep { !m{/\z} } @names],
            'MANIFEST: every file member in archive order';
        like $lines[-1], qr{\A {4}# <html>.*<script>.*</script>.*</html>\z},
            'MANIFEST: last line, one-line page with a script, no line end';

        is $zip->zipfileComment, '', 'no archive comment';
        for my $member ($zip->members) {
            my $name = $member->fileName;
            my $empty = $member->isDirectory || $member->uncompressedSize == 0;
            is $member->compressionMethod, $empty ? COMPRESSION_STORED : COMPRESSION_DEFLATED,
                "$name: " . ($empty ? 'stored' : 'deflated');
            my $mode = $member->isDirectory || $name =~ /\.\Q$SO\E\z/ ? 0755 : 0644;
            is $member->unixFileAttributes & 07777, $mode, sprintf '%s: mode %o', $name, $mode;
            is $member->fileAttributeFormat, FA_UNIX, "$name: made on Unix";
            is $member->bitFlag & GPBF_HAS_DATA_DESCRIPTOR_MASK, 0, "$name: no data descriptor";
            is $member->localExtraField . $member->cdExtraField . $member->fileComment, '',
                "$name: no extra fields, no comment";
        }
    };
}

# A program with modules of its own: one in a -I directory, one named only
# with -M, one in a directory that the program adds with "use lib" and
# loads at run time, a pretend XS module with a ".bs" file and autosplit
# files, and Digest::MD5, a core XS module.
my %PROGRAM = (
    'prog.pl' => <<'END',
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/late";
use Local::Greeting;
use Digest::MD5 qw(md5_hex);
sub later { require Local::Later; return Local::Later::word() }
eval { require Not::Installed::Anywhere; 1 };
print Local::Greeting::hello(), ' ', later(), ' ', md5_hex('qevc'), "\n";
END
    'mods/Local/Greeting.pm' => "package Local::Greeting;\nsub hello { 'hello' }\n1;\n",
    'mods/Local/Extra.pm'    => "package Local::Extra;\nuse Local::Fake;\n1;\n",
    'mods/Local/Fake.pm'     => "package Local::Fake;\n1;\n",
    "mods/auto/Local/Fake/Fake.$SO"   => "\x7fELF not really a library\n",
    'mods/auto/Local/Fake/Fake.bs'    => '',
    'mods/auto/Local/Fake/autosplit.ix' => "# index\n1;\n",
    'mods/auto/Local/Fake/hello.al'   => "package Local::Fake;\nsub hello { 1 }\n1;\n",
    'late/Local/Later.pm'    => "package Local::Later;\nsub word { 'later' }\n1;\n",
);
my $PROGRAM_OUTPUT = 'hello later ' . md5_hex('qevc') . "\n";

subtest 'a program with modules of its own and a core XS module' => sub {
    my $dir = tempdir(CLEANUP => 1);
    files($dir, %PROGRAM);
    my $r = qevc($dir, '-I', 'mods', '-M', 'Local::Extra', '-o', 'prog.qev', 'prog.pl');
    is_deeply [@$r{qw(exit out err)}], [0, '', ''], 'status 0, quiet';
    my $zip = zip_of("$dir/prog.qev");
    my %have = map { $_ => 1 } names_of($zip);
    for my $name (qw(Local/Greeting.pm Local/Extra.pm Local/Fake.pm Local/Later.pm
                     auto/Local/Fake/Fake.bs auto/Local/Fake/autosplit.ix auto/Local/Fake/hello.al
                     Digest/MD5.pm FindBin.pm lib.pm), "auto/Local/Fake/Fake.$SO") {
        ok $have{"lib/$name"}, "lib/$name packed";
    }
    is content_of($zip, 'lib/Local/Greeting.pm'),
        filtered($PROGRAM{'mods/Local/Greeting.pm'}, 'mods/Local/Greeting.pm', 'Local/Greeting.pm'),
        'a module of the program, through the source filters';
    is content_of($zip, "lib/auto/Local/Fake/Fake.$SO"), $PROGRAM{"mods/auto/Local/Fake/Fake.$SO"},
        'its shared library';
    require Digest::MD5;
    (my $md5_dir = $INC{'Digest/MD5.pm'}) =~ s{/Digest/MD5\.pm\z}{};
    is content_of($zip, "lib/auto/Digest/MD5/MD5.$SO"),
        read_file("$md5_dir/auto/Digest/MD5/MD5.$SO"), 'the shared library of Digest::MD5';
    is_deeply [grep { /Not|Installed|QevcLoadRecorder/ || !m{\A(?:lib|script)/|\AM} } keys %have], [],
        'nothing of a module that is not installed, nor of qevc\'s own recorder';
    is_deeply [sort grep { m{\Ascript/} } keys %have],
        ['script/', 'script/main.pl', 'script/prog.pl'], 'the scripts';
    like content_of($zip, 'script/main.pl'), qr/memberNamed\('script\/prog\.pl'\)/,
        'the entry script names the program\'s member';
};

subtest 'reading the collected files for modules loaded at run time' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my @found = qw(Req Base1 Base2 StrEval Later);
    my @left  = qw(Comment Pod After NoReq Unused);
    files($dir, map({ ("mods/Local/$_.pm" => "package Local::$_;\n1;\n") } @found, @left),
        'mods/Local/File.pl' => "1;\n",
        'mods/Local/Req.pm' => <<'END',
package Local::Req;
use base qw(Local::Base1 Local::Base2);
use parent -norequire, 'Local::NoReq';
1;
END
        'prog.pl' => <<'END');
sub a { require Local::Req; }
sub b { require "Local/File.pl" }
if (0) { eval "use Local::StrEval; 1" }
sub c { eval { require Local::Later } }
# require Local::Comment;

=pod

require Local::Pod;

=cut

print "ok\n";
__END__
require Local::After;
END
    my $r = qevc($dir, '-I', 'mods', '-o', 'prog.qev', 'prog.pl');
    is $r->{exit}, 0, 'status 0';
    my %have = map { $_ => 1 } names_of(zip_of("$dir/prog.qev"));
    ok $have{"lib/Local/$_.pm"}, "Local::$_ found" for @found;
    ok $have{'lib/Local/File.pl'}, 'a required file name found';
    ok !$have{"lib/Local/$_.pm"}, "Local::$_ not taken" for @left;
};

subtest 'taint mode on the #! line, and a file loaded by its path' => sub {
    my $dir = tempdir(CLEANUP => 1);
    files($dir, 'taint.pl' => "#!/usr/bin/perl -wT\nuse strict;\nprint 1;\n",
          'bypath.pl' => "BEGIN { require './setup.pl' }\nuse strict;\nprint 1;\n", 'setup.pl' => "1;\n");
    # A packed program cannot turn taint mode on: refused, by name.
    my $r = qevc($dir, '-o', 'taint.qev', 'taint.pl');
    is_deeply [@$r{qw(exit err)}],
        [1, "qevc: cannot pack taint.pl: the switch -T on its #! line cannot be honoured by a packed program\n"],
        'taint mode: refused';
    ok !-e "$dir/taint.qev", 'taint mode: nothing written';

    $r = qevc($dir, '-o', 'bypath.qev', 'bypath.pl');
    is $r->{exit}, 0, 'by path: status 0';
    is $r->{err}, "qevc: ./setup.pl is loaded by its path, not from the module search path; not packed\n",
        'by path: a warning';
    is_deeply [grep { /setup/ } names_of(zip_of("$dir/bypath.qev"))], [], 'by path: not packed';
};

subtest 'a module that cannot be found: its name, and nothing written' => sub {
    my @cases = (
        { name => 'used by the program', program => "use No::Such::Module;\n",
          err => qr/\Aqevc: cannot find the module No::Such::Module \(needed by prog\.pl\); nothing written\n/ },
        { name => 'used by one of its modules', program => "use Local::Broken;\n",
          err => qr/\Aqevc: cannot find the module Missing::Inner \(needed by prog\.pl\)/ },
        { name => 'named with -M', program => "1;\n", args => ['-M', 'No::Such::Extra'],
          err => qr/\Aqevc: cannot find the module No::Such::Extra \(named with -M\); nothing written\n/ },
    );
    for my $case (@cases) {
        my $dir = tempdir(CLEANUP => 1);
        files($dir, 'prog.pl' => $case->{program}, 'mods/Local/Broken.pm' => "use Missing::Inner;\n1;\n");
        stub_qevl("$dir/qevl");
        my $before = files_in($dir);
        local $ENV{QEVL_STUB_LOG} = "$dir/log";
        my $r = qevc($dir, '--qevl', "$dir/qevl", '-I', 'mods', @{ $case->{args} // [] }, 'prog.pl');
        is $r->{exit}, 1, "$case->{name}: status 1";
        like $r->{err}, $case->{err}, "$case->{name}: the error names the module";
        like $r->{err}, qr/^  Can't locate /m, "$case->{name}: perl's own message follows";
        is files_in($dir), $before, "$case->{name}: no output, qevl not run";
    }
};

subtest 'errors: status, message, nothing written' => sub {
    my @cases = (
        { name => 'no program', args => [], exit => 2,
          err => qr/\Aqevc: name one program to pack\n.*Usage:/s },
        { name => 'two programs', args => ['prog.pl', 'prog.pl'], exit => 2,
          err => qr/\Aqevc: name one program to pack\n/ },
        { name => 'an unknown option', args => ['-Z', 'prog.pl'], exit => 2,
          err => qr/\AUnknown option: z\n.*Usage:/si },
        { name => 'a -M value that is no module name', args => ['-M', 'Bad-Name', 'prog.pl'], exit => 2,
          err => qr/\Aqevc: -M wants a module name, a namespace \(Name::\*\) or a file under the module search path, not 'Bad-Name'\n/ },
        { name => 'an empty output name', args => ['-o', '', 'prog.pl'], exit => 2,
          err => qr/\Aqevc: -o wants a file name\n/ },
        { name => 'a missing program', args => ['missing.pl'],
          err => qr/\Aqevc: cannot read missing\.pl: No such file or directory\n\z/ },
        { name => 'a directory as program', args => ['sub'],
          err => qr/\Aqevc: cannot read sub: not a readable file\n\z/ },
        { name => 'a program that does not compile', args => ['-o', 'bad.qev', 'bad.pl'],
          err => qr/\Aqevc: bad\.pl does not compile; nothing written\n  syntax error at bad\.pl line 1\b/ },
        { name => 'a program that exits while compiling', args => ['-o', 'quits.qev', 'quits.pl'],
          err => qr/\Aqevc: cannot learn what quits\.pl loads: its compilation ended early\n\z/ },
        { name => 'a program name with a control character', args => ["a\nb.pl"],
          err => qr/\Aqevc: cannot name a program after a\nb\.pl: the name is empty or holds control characters\n\z/ },
        { name => 'an output that is a directory', args => ['-o', 'sub', 'prog.pl'],
          err => qr/\Aqevc: cannot write sub: it is a directory\n\z/ },
        { name => 'an output below a file', args => ['-o', 'prog.pl/app.qev', 'prog.pl'],
          err => qr/\Aqevc: cannot create the directory prog\.pl: .+\n\z/ },
        { name => 'an output that would replace the program', args => ['-o', 'app.qev', 'app.qev'],
          err => qr/\Aqevc: the output app\.qev would replace the program app\.qev\n\z/ },
        { name => 'the default output would replace the program', args => ['--qevl', 'qevl', 'tool'],
          err => qr/\Aqevc: the output tool would replace the program tool\n\z/ },
        { name => 'a qevl that does not exist', args => ['--qevl', 'none/qevl', 'prog.pl'],
          err => qr/\Aqevc: cannot run qevl at none\/qevl: No such file or directory\n\z/ },
        { name => 'a qevl that is not executable', args => ['--qevl', 'prog.pl', 'prog.pl'],
          err => qr/\Aqevc: cannot run qevl at prog\.pl: not an executable file\n\z/ },
    );
    for my $case (@cases) {
        my $dir = tempdir(CLEANUP => 1);
        files($dir, 'prog.pl' => "print 1;\n", 'bad.pl' => "print 1 +;\n",
              'quits.pl' => "BEGIN { require POSIX; POSIX::_exit(0) }\n", "a\nb.pl" => "1;\n", 'app.qev' => "1;\n",
              'tool' => "1;\n", 'sub/.keep' => '');
        chmod 0644, "$dir/prog.pl";
        stub_qevl("$dir/qevl");
        my $before = files_in($dir);
        local $ENV{QEVL_STUB_LOG} = "$dir/log";
        my $r = qevc($dir, @{ $case->{args} });
        is $r->{exit}, $case->{exit} // 1, "$case->{name}: status";
        like $r->{err}, $case->{err}, "$case->{name}: message";
        is $r->{out}, '', "$case->{name}: nothing on standard output";
        is files_in($dir), $before, "$case->{name}: nothing written";
    }
};

subtest 'qevl: where it is found, what it is given, and its failure' => sub {
    my $dir = tempdir(CLEANUP => 1);
    files($dir, 'work/prog.pl' => "print 1;\n");
    stub_qevl("$dir/work/qevl");
    stub_qevl("$dir/given/qevl");
    stub_qevl("$dir/path/qevl");
    make_path("$dir/beside", "$dir/alone");
    # Linked, not copied: qevc finds the runtime's library beside its real file.
    symlink($QEVC, "$dir/$_/qevc") or die "symlink: $!" for qw(beside alone);
    stub_qevl("$dir/beside/qevl");
    my @where = (
        ['--qevl', [$QEVC, '--qevl', "$dir/given/qevl"], "$dir/given/qevl"],
        ['--qevl, a bare name', [$QEVC, '--qevl', 'qevl'], "$dir/work/qevl"],
        ['beside qevc', ["$dir/beside/qevc"], "$dir/beside/qevl"],
        ['on PATH', ["$dir/alone/qevc"], "$dir/path/qevl"],
    );
    local $ENV{PATH} = "$dir/path:$ENV{PATH}";
    local $ENV{QEVL_STUB_LOG} = "$dir/log";
    for my $case (@where) {
        my ($name, $command, $used) = @$case;
        my ($qevc, @options) = @$command;
        unlink "$dir/work/prog";
        write_file("$dir/log", '');
        my $r = run(script => $qevc, dir => "$dir/work", args => [@options, 'prog.pl']);
        is_deeply [@$r{qw(exit err)}], [0, ''], "$name: status 0";
        is read_file("$dir/work/prog"), 'packed', "$name: the output is what qevl wrote";
        is files_in("$dir/work"), 'prog prog.pl qevl', "$name: no temporary file left";
        my @args = split /\n/, read_file("$dir/log");
        is scalar @args, 4, "$name: four arguments";
        is_deeply [@args[0, 1]], ['-q', '-B'], "$name: -q -B";
        like $args[2], qr{\A-O\./\.prog\.\w+\z}, "$name: -O a fresh name beside the output";
        ok !-e $args[3], "$name: the input archive is gone afterwards";
        my $zip = zip_of("$dir/log.zip");
        is_deeply [(names_of($zip))[-2, -1]], ['script/main.pl', 'script/prog.pl'],
            "$name: the input archive is the program's";
        is read_file("$dir/log.who"), "$used\n", "$name: the qevl at $used ran";
    }

    my $r = run(script => "$dir/alone/qevc", dir => "$dir/work", args => ['-o', 'into/new/app', 'prog.pl']);
    is $r->{exit}, 0, 'missing directories of the output are made';
    is read_file("$dir/work/into/new/app"), 'packed', 'the output in them';

    {
        local $ENV{PATH} = '/nonexistent';
        my $r = run(script => "$dir/alone/qevc", dir => "$dir/work", args => ['prog.pl']);
        is $r->{exit}, 1, 'no qevl anywhere: status 1';
        is $r->{err}, "qevc: cannot find qevl beside qevc or on PATH; give its path with --qevl\n",
            'no qevl anywhere: message';
    }

    for my $case (['3', 'failed with status 3'], ['kill', 'was killed by signal 9']) {
        my ($how, $said) = @$case;
        write_file("$dir/work/prog", 'old');
        local $ENV{QEVL_STUB_STATUS} = $how;
        my $r = run(script => $QEVC, dir => "$dir/work", args => ['--qevl', "$dir/given/qevl", 'prog.pl']);
        is $r->{exit}, 1, "qevl $said: status 1";
        is $r->{err}, "qevc: qevl $said; no output written\n", "qevl $said: reported";
        is read_file("$dir/work/prog"), 'old', "qevl $said: the old output stays";
        is files_in("$dir/work"), 'into prog prog.pl qevl', "qevl $said: no temporary file left";
    }
};

subtest '--help and the manual page' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my $r = qevc($dir, '--help');
    is $r->{exit}, 0, 'status 0';
    is $r->{err}, '', 'nothing on standard error';
    like $r->{out}, qr/qevc \[-o OUT\] \[-M Module\|Name::\*\|FILE\]\.\.\. \[-I dir\]\.\.\. .*\[--clean\] \[--host-perl\] \[--script-member-name\]\s+\[--qevl PATH\]\s+\[-X Module\|Name::\*\]\.\.\. \[--list\] \[-v\] script\.pl/s,
        'the synopsis';
    like $r->{out}, qr/^Options:.*-o OUT.*-M Module.*-I dir.*--clean.*--host-perl.*--script-member-name.*--qevl PATH.*--help/ms, 'the options';

    my $checker = Pod::Checker->new(-warnings => 2);
    open(my $null, '>', File::Spec->devnull) or die $!;
    $checker->parse_from_file($QEVC, $null);
    is $checker->num_errors, 0, 'the documentation has no errors';
    is $checker->num_warnings, 0, 'nor warnings';
    my @heads = read_file($QEVC) =~ /^=head1 (.+)$/mg;
    for my $head ('NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'ENVIRONMENT', 'EXIT STATUS', 'EXAMPLES') {
        ok grep({ $_ eq $head } @heads), "section $head";
    }
    like read_file($QEVC), qr/^  Executable was created without the --reusable option\. See 'perldoc qevc'\.$/m,
        'the manual explains the refusal that names it';

    local $ENV{PATH} = "$TOP/tools:$ENV{PATH}";
    my $doc = run_cmd(command => ['perldoc', '-T', 'qevc']);
    my $perldoc = $doc->{out} . $doc->{err};
    SKIP: {
        skip 'perldoc is not usable here (no perl-doc package)', 1
            if $perldoc =~ /install the perl-doc/ || $doc->{exit} || $doc->{signal};
        like $perldoc, qr/qevc - pack a Perl program/, 'perldoc qevc answers';
    }
};

# --- With a built qevl: the executables themselves ----------------------

SKIP: {
    skip "no built qevl in $BUILD (set QEV_BUILD_DIR)", 1 if !-x "$BUILD/qevl";

    # Every private directory (qevl's own while it packs, and the packed
    # programs') goes below a directory of the test's.
    local $ENV{QEV_TMPDIR} = tempdir(CLEANUP => 1);
    local $ENV{USER} = 'qevctest';
    # Packed programs run where the host's Perl cannot be used, if that
    # can be arranged here.
    my $sandbox = !defined sandbox_unavailable();
    note $sandbox ? 'packed programs run without the host\'s Perl'
                  : 'packed programs run beside the host\'s Perl: no sandbox can be made here';

    subtest 'packed vostrel rebuilds a map as the script does' => sub {
        my $dir = tempdir(CLEANUP => 1);
        my $r = qevc($dir, '--qevl', "$BUILD/qevl", '-o', 'bin/vostrel', $VOSTREL);
        is $r->{exit}, 0, 'packed' or diag $r->{err};
        ok -x "$dir/bin/vostrel", 'an executable';
        my $volume = entry(0x1005, "\0" x 12) . entry(0x0803);
        my $packed = game('resource.001' => $volume);
        my $script = game('resource.001' => $volume);
        my $got = run_cmd(command => ["$dir/bin/vostrel", 'out.map'], dir => $packed, sandbox => $sandbox);
        my $want = run(dir => $script, args => ['out.map']);
        is_deeply [@$got{qw(exit out err)}], [@$want{qw(exit out err)}], 'status and output';
        is read_file("$packed/out.map"), read_file("$script/out.map"), 'the same map';

        my $refused = run_cmd(command => ["$dir/bin/vostrel", '--qev-options', '--reuse', 'x'],
                              dir => $packed, sandbox => $sandbox);
        is_deeply [@$refused{qw(exit out err)}],
            [1, '', "Executable was created without the --reusable option. See 'perldoc qevc'.\n"],
            'reuse is refused';
        local $ENV{QEV_APP_REUSE} = '';
        my $again = run_cmd(command => ["$dir/bin/vostrel", 'out.map'],
                            dir => game('resource.001' => $volume), sandbox => $sandbox);
        is $again->{exit}, 0, 'an inherited empty QEV_APP_REUSE does not refuse';
    };

    subtest 'a packed program with modules of its own and a core XS module' => sub {
        my $dir = tempdir(CLEANUP => 1);
        files($dir, %PROGRAM);
        my $r = qevc($dir, '--qevl', "$BUILD/qevl", '-I', 'mods', '-M', 'Local::Extra', '-o', 'out/prog', 'prog.pl');
        is $r->{exit}, 0, 'packed' or diag $r->{err};
        my $empty = tempdir(CLEANUP => 1);
        my $got = run_cmd(command => ["$dir/out/prog"], dir => $empty, sandbox => $sandbox);
        is_deeply [@$got{qw(exit out err)}], [0, $PROGRAM_OUTPUT, ''], 'it runs from its archive alone';
    };

    subtest '--clean: nothing left in the user directory' => sub {
        my $dir = tempdir(CLEANUP => 1);
        my $r = qevc($dir, '--clean', '--qevl', "$BUILD/qevl", '-o', 'vostrel', $VOSTREL);
        is $r->{exit}, 0, 'packed' or diag $r->{err};
        local $ENV{QEV_TMPDIR} = tempdir(CLEANUP => 1);
        my $user_dir = "$ENV{QEV_TMPDIR}/qev-qevctest";
        my $game = game('resource.001' => entry(1, 'x'));
        my $broken = game();
        mkdir "$broken/resource.001" or die $!;    # reading it fails
        for my $case (['a run', $game, ['out.map'], 0], ['a usage error', $game, [], 1],
                      ['a failed run', $broken, ['out.map'], undef]) {
            my ($name, $where, $args, $status) = @$case;
            my $got = run_cmd(command => ["$dir/vostrel", @$args], dir => $where, sandbox => $sandbox);
            if (defined $status) { is $got->{exit}, $status, "$name: status $status" }
            else { isnt $got->{exit}, 0, "$name: fails" }
            is -d $user_dir ? files_in($user_dir) : '', '', "$name: the user directory holds nothing";
        }
    };
}

done_testing;
