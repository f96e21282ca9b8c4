#!/usr/bin/perl
# QEV: modules served from zip archives through the @INC hooks, the import
# that runs an archive's script, the unpacking into "inc", and the copies
# in the private directory.
use strict;
use warnings;
no warnings 'once';
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES :CONSTANTS);
use Cwd qw(abs_path);
use File::Spec;
use File::Temp qw(tempdir);
use POSIX ();
use QEV ();
use QevRun qw(start_cmd finish_cmd);

my $LIB = abs_path("$FindBin::Bin/../lib");

# A zip at $path from [name => content] pairs (a name may repeat; a
# content of undef makes a directory entry). Names are stored as given.
sub make_zip {
    my ($path, @pairs) = @_;
    my $zip = Archive::Zip->new;
    while (my ($name, $content) = splice @pairs, 0, 2) {
        my $member = defined $content ? $zip->addString($content, 'x') : $zip->addDirectory('x/');
        $member->{fileName} = $name;
        $member->desiredCompressionMethod(COMPRESSION_DEFLATED) if defined $content;
    }
    $zip->writeToFileNamed($path) == AZ_OK or die "cannot write $path";
    return $path;
}

sub crc_of { return sprintf '%08x', Archive::Zip::computeCRC32($_[0]) }

sub slurp {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    return scalar <$fh>;
}

sub spew {
    my ($path, $bytes) = @_;
    open(my $fh, '>:raw', $path) or die "$path: $!";
    print {$fh} $bytes;
    close $fh or die "$path: $!";
}

# A private directory of the test's own (0700), inside a root that shows
# anything written beside it.
sub private_dir {
    my $root = tempdir(CLEANUP => 1);
    mkdir "$root/private", 0700 or die $!;
    return ("$root/private", $root);
}

# name => "size:mtime:inode" of everything below $dir.
sub tree_state {
    my ($dir) = @_;
    my %state;
    my $walk;
    $walk = sub {
        my ($path, $rel) = @_;
        opendir(my $dh, $path) or return;
        for my $entry (sort grep { !/\A\.\.?\z/ } readdir $dh) {
            my @st = lstat "$path/$entry";
            $state{"$rel$entry"} = "$st[7]:$st[9]:$st[1]";
            $walk->("$path/$entry", "$rel$entry/") if -d _;
        }
    };
    $walk->($dir, '');
    return \%state;
}

# Starts the host perl on $code with -I lib, in an environment without any
# QEV_ or T_ variable plus %$env; finish_cmd collects what it did.
sub spawn_perl {
    my (%opt) = @_;
    my %env = ((map { ($_ => undef) } grep { /\A(?:QEV_|T_)/ } keys %ENV), %{ $opt{env} // {} });
    return start_cmd(command => [$^X, "-I$LIB", '-e', $opt{code}, @{ $opt{args} // [] }],
                     env => \%env);
}

sub run_perl { return finish_cmd(spawn_perl(@_)) }

# ---------------------------------------------------------------------------

subtest 'modules served from an archive through the hooks' => sub {
    my ($temp) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local $ENV{QEV_CLEAN} = '';
    local (@QEV::LibCache, %QEV::LibCache, @QEV::QEV_INC);
    local @INC = (\&QEV::find_qev, @INC);

    my $alpha = "package QevT::Alpha; our \$V = 'alpha'; 1;\n";
    my $reused = "package QevT::Reused; our \$V = 'archive'; 1;\n";
    my $archive = make_zip("$temp/../app.qev",
        'lib/QevT/Alpha.pm'      => $alpha,
        'lib/Tk/QevWidget.pm'    => "package Tk::QevWidget; 1;\n",
        'lib/QevT/Dup.pm'        => "package QevT::Dup; our \$V = 'first'; 1;\n",
        'lib/QevT/Dup.pm'        => "package QevT::Dup; our \$V = 'second'; 1;\n",
        'QevT/Pref.pm'           => "package QevT::Pref; our \$V = 'bare'; 1;\n",
        'lib/QevT/Pref.pm'       => "package QevT::Pref; our \$V = 'lib'; 1;\n",
        'arch/QevT/Arch.pm'      => "package QevT::Arch; our \$V = 'arch'; 1;\n",
        'lib/QevT/Reused.pm'     => $reused,
    );
    is QEV::unqev($archive, undef, 0, 0), $archive, 'a ".qev" name opens without registration';
    push @QEV::QEV_INC, $archive;

    require QevT::Alpha;
    is $QevT::Alpha::V, 'alpha', 'module compiled from the archive';
    my $copy = "$temp/" . crc_of($alpha) . '.pm';
    is $INC{'QevT/Alpha.pm'}, $copy, '%INC names the CRC-named copy';
    is slurp($copy), $alpha, 'the copy holds the member';
    is $QEV::LastTempFile, $copy, '$QEV::LastTempFile';

    require Tk::QevWidget;
    is $INC{'Tk/QevWidget.pm'}, \&QEV::find_qev, 'a "tk" module: %INC left to the interpreter (the hook)';

    require QevT::Dup;
    is $QevT::Dup::V, 'second', 'of two members of one name the later wins';
    require QevT::Pref;
    is $QevT::Pref::V, 'lib', '"lib/" comes before the bare name';
    require QevT::Arch;
    is $QevT::Arch::V, 'arch', '"arch/" is searched';

    spew("$temp/" . crc_of($reused) . '.pm', "package QevT::Reused; our \$V = 'copy'; 1;\n");
    require QevT::Reused;
    is $QevT::Reused::V, 'copy', 'default mode: a copy present is used as it is';

    is_deeply [grep { /\A\./ } map { s{.*/}{}r } glob("$temp/.* $temp/*")], ['.', '..'],
        'no temporary file left beside the copies';
    is eval { require QevT::Missing; 1 }, undef, 'a module in no archive is not found';
};

subtest 'clean mode: a fresh copy per module, with a unique name' => sub {
    my ($temp) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local $ENV{QEV_CLEAN} = 1;
    local (@QEV::LibCache, %QEV::LibCache, @QEV::QEV_INC);
    local @INC = (\&QEV::find_qev, @INC);
    my $text = "package QevC::One; 1;\n";
    my $archive = make_zip("$temp/../clean.qev", 'lib/QevC/One.pm' => $text);
    spew("$temp/" . crc_of($text) . '.pm', "die 'stale copy used';\n");
    @QEV::QEV_INC = ($archive);

    require QevC::One;
    my $copy = $INC{'QevC/One.pm'};
    like $copy, qr{\A\Q$temp\E/[A-Za-z0-9_]{10}\z}, 'a unique name in the private directory';
    is slurp($copy), $text, 'holding the member';
};

subtest 'find_qev_last without named archives tries every @INC entry' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local $ENV{QEV_CLEAN} = '';
    local (@QEV::LibCache, %QEV::LibCache, @QEV::QEV_INC, @QEV::QEV_INC_LAST);
    my $archive = make_zip("$root/fallback.zip", 'lib/QevL/Last.pm' => "package QevL::Last; 1;\n");
    local @INC = (@INC, $archive, \&QEV::find_qev_last);
    require QevL::Last;
    ok $INC{'QevL/Last.pm'} =~ /\A\Q$temp\E/, 'served from an archive named in @INC (any extension)';
    is $QEV::LibCache{$archive}, $QEV::LibCache[-1], 'and registered under its name';
};

subtest 'opening an archive places its shlib/ libraries and leaves the search paths alone' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local $ENV{QEV_CLEAN} = '';
    local $ENV{LD_LIBRARY_PATH} = '/opt/qev-test';
    local $ENV{LIBRARY_PATH};
    delete $ENV{LIBRARY_PATH};
    my $path = $ENV{PATH};
    local (@QEV::LibCache, %QEV::LibCache);
    my $arch = $Config::Config{archname};
    my $archive = make_zip("$root/shlib.qev",
        "shlib/$arch/libqevt.so.1" => 'library',
        "shlib/$arch/notes.txt"    => 'no library',
        "shlib/other-arch/libx.so" => 'another architecture',
    );
    ok QEV::unqev($archive, undef, 0, 0), 'opened';
    is slurp("$temp/libqevt.so.1"), 'library', 'the library of this architecture, by its base name';
    ok !-e "$temp/notes.txt" && !-e "$temp/libx.so", 'nothing else';
    is_deeply [@ENV{qw(LD_LIBRARY_PATH PATH)}, exists $ENV{LIBRARY_PATH}], ['/opt/qev-test', $path, ''],
        'the search paths as they were (an unset one stays unset)';
    is_deeply \@QEV::Heavy::Shlibs, ["$temp/libqevt.so.1"], 'the library is the one to load before XS modules';
};

subtest 'read_file and _first_member' => sub {
    my ($temp, $root) = private_dir();
    local (@QEV::LibCache, %QEV::LibCache);
    for my $n (1, 2) {
        my $zip = Archive::Zip->new(make_zip("$root/$n.zip", 'shared.txt' => "from $n", "only$n.txt" => $n));
        push @QEV::LibCache, $zip;
    }
    is QEV::read_file('shared.txt'), 'from 1', 'the first archive in list order that has it';
    is QEV::read_file('only2.txt'), '2', 'a later archive when the first lacks it';
    is_deeply [QEV::read_file('none.txt')], [], 'nothing for a missing member';
    is QEV::_first_member($QEV::LibCache[1], 'x', 'only2.txt', 'shared.txt')->fileName, 'only2.txt',
        '_first_member: the first name that exists';
};

# ---------------------------------------------------------------------------
# The import and the run of a script member, in child processes.

my $IMPORT = <<'EOF';
use strict; use warnings;
require QEV;
if (my $register = $ENV{T_REGISTER}) {
    require Archive::Zip;
    my $zip = Archive::Zip->new($register) or die "cannot read $register";
    push @QEV::LibCache, $zip;
    $QEV::LibCache{$ENV{QEV_PROGNAME}} = $zip;
}
QEV->import(grep { length } split /\n/, $ENV{T_IMPORT} // '');
print "import returned\n";
EOF

my @run_cases = (
    { name => 'script/main.pl runs; __FILE__ and lines are the member\'s',
      members => ['script/main.pl' => "print __FILE__, ' ', __LINE__, \"\\n\";\nprint \"\@ARGV|\$0\\n\";\n"],
      args => ['a b', ''], out => "script/main.pl 1\na b |-e\n", status => 0 },
    { name => 'registered by the bootstrap under a name without ".qev"', register => 1,
      archive => 'app', progname => 'app',
      members => ['script/main.pl' => "print \"registered\\n\";\n"],
      out => "registered\n", status => 0 },
    { name => 'a script named after the program ("tool" opens "tool.qev")',
      archive => 'tool.qev', progname => 'tool',
      members => ['script/tool.pl' => "print \"tool \@ARGV\\n\";\n"],
      args => ['x'], out => "tool x\n", status => 0 },
    { name => 'the first argument names the script and is used up',
      members => ['script/hello.pl' => "print \"hello \@ARGV\\n\";\n"],
      args => ['hello', 'x'], out => "hello x\n", status => 0 },
    { name => 'an argument that names no script',
      members => ['script/hello.pl' => "1;\n"], args => ['nope'],
      err => qr/\AQEV\.pm: Can't open perl script "nope": No such file or directory at \S+ line \d+\.\n\z/ },
    { name => 'no script and no argument', members => ['lib/X.pm' => "1;\n"],
      err => qr/\AUsage: -e script_file_name\.\n\z/ },
    { name => 'exit n', members => ['script/main.pl' => "exit 3;\n"], out => '', status => 3 },
    { name => 'a script that returns: status 0', members => ['script/main.pl' => "0;\n"],
      out => '', status => 0 },
    { name => '_TK_EXIT_(n): that status, nothing printed',
      members => ['script/main.pl' => "die '_TK_EXIT_(7)';\n"], out => '', err => qr/\A\z/, status => 7 },
    { name => 'a die with a line end travels unchanged',
      members => ['script/main.pl' => "print \"before\\n\";\ndie \"boom\\n\";\n"],
      out => "before\n", err => qr/\Aboom\n\z/ },
    { name => 'a die without one names the member and line',
      members => ['script/main.pl' => "\ndie 'boom';\n"], err => qr/\Aboom at script\/main\.pl line 2\.\n\z/ },
    { name => 'the script\'s own "use lib" stays in @INC',
      members => ['script/main.pl' => "use lib '/qev-test-dir';\nprint \"\$INC[0]\\n\";\n"],
      out => "/qev-test-dir\n", status => 0 },
    { name => '-A archives: a glob opens each match; a missing name is ignored silently', clean => 1,
      extra => ['extra.qev' => ['lib/QevExtra.pm' => "package QevExtra; our \$V = 'extra'; 1;\n"]],
      import => ['/nonexistent/qev-none', '%ROOT%/ex*.qev'],
      members => ['script/main.pl' => "require QevExtra; print \"\$QevExtra::V\\n\";\n"],
      out => "extra\n", err => qr/\A\z/, status => 0 },
    { name => 'a program that is no archive: the import returns',
      progname => 'plain.txt', no_archive => 1, out => "import returned\n", status => 0 },
);

for my $case (@run_cases) {
    my ($temp, $root) = private_dir();
    my $progname = "$root/" . ($case->{progname} // 'app.qev');
    my $archive = "$root/" . ($case->{archive} // 'app.qev');
    if ($case->{no_archive}) {
        spew($progname, "plain\n");
    } else {
        make_zip($archive, @{ $case->{members} });
    }
    my %extra = @{ $case->{extra} // [] };
    make_zip("$root/$_", @{ $extra{$_} }) for keys %extra;
    my $r = run_perl(code => $IMPORT, args => $case->{args}, env => {
        QEV_TEMP => $temp, QEV_PROGNAME => $progname, QEV_CLEAN => $case->{clean} ? 1 : '',
        ($case->{register} ? (T_REGISTER => $archive) : ()),
        T_IMPORT => join("\n", map { s/%ROOT%/$root/r } @{ $case->{import} // [] }),
    });
    subtest "run: $case->{name}" => sub {
        is $r->{out}, $case->{out}, 'standard output' if exists $case->{out};
        like $r->{err}, $case->{err}, 'standard error' if $case->{err};
        is $r->{err}, '', 'nothing on standard error' if !$case->{err} && ($case->{status} // 1) == 0;
        if (defined $case->{status}) {
            is $r->{exit}, $case->{status}, "status $case->{status}";
        } else {
            isnt $r->{exit}, 0, 'a failure status';
        }
    };
}

subtest 'a run in default mode: copies and "inc" written once, then reused' => sub {
    my ($temp, $root) = private_dir();
    my $main = "use QevM; print \"\$QevM::V \$INC{'QevM.pm'}\\n\";\n";
    my $archive = make_zip("$root/app.qev",
        'lib/' => undef, 'script/' => undef,
        'script/main.pl' => $main,
        'lib/QevM.pm'    => "package QevM; our \$V = 'm'; 1;\n",
    );
    my %env = (QEV_TEMP => $temp, QEV_PROGNAME => $archive);
    my $first = run_perl(code => $IMPORT, env => \%env);
    like $first->{out}, qr{\Am \Q$temp\E/inc-[0-9a-f]{8}/lib/QevM\.pm\n\z}, 'the module comes from inc-<key>/lib';
    ok -f "$temp/" . crc_of($main) . '.pl', 'the script copy is named by its CRC';
    my $before = tree_state($temp);
    my $second = run_perl(code => $IMPORT, env => \%env);
    is $second->{out}, $first->{out}, 'the second run works alike';
    is_deeply tree_state($temp), $before, '... and writes nothing';
};

subtest 'ten starts of one archive at once on an empty private directory' => sub {
    my ($temp, $root) = private_dir();
    my $archive = make_zip("$root/app.qev",
        'script/main.pl' => "use QevP; print \"\$QevP::V\\n\";\n",
        'lib/QevP.pm'    => "package QevP; our \$V = 'ok'; 1;\n",
        map { ("lib/QevP/F$_.pm" => "1;\n" x 2000) } 1 .. 30,
    );
    my @runs = map { spawn_perl(code => $IMPORT, env => { QEV_TEMP => $temp, QEV_PROGNAME => $archive }) } 1 .. 10;
    my @results = map { finish_cmd($_) } @runs;
    is_deeply [map { "$_->{exit} $_->{out}$_->{err}" } @results], [("0 ok\n") x 10], 'every start succeeds';
    is_deeply [sort grep { !/\.pl\z/ } map { s{.*/}{}r } glob("$temp/* $temp/.*")],
        ['.', '..', extraction_name($archive)], 'one extraction, no temporary directory, no lock left';
    is scalar(() = glob("$temp/inc-*/lib/QevP/*.pm")), 30, 'the extraction is complete';
};

subtest 'end of run in clean mode removes an empty private directory' => sub {
    my @cases = ([clean => 1, empty => 1, gone => 1], [clean => 1, empty => 0, gone => 0],
                 [clean => '', empty => 1, gone => 0], [clean => '00', empty => 1, gone => 0]);
    for my $case (@cases) {
        my %c = @$case;
        my ($temp) = private_dir();
        spew("$temp/keep", 'x') unless $c{empty};
        # The observer's END block runs after QEV's, the one that sets $! before.
        my $r = run_perl(code => 'END { print $! + 0, "\n" } require QEV; eval q{END { $! = 5 }}',
                         env => { QEV_TEMP => $temp, QEV_CLEAN => $c{clean} });
        is !-d $temp, !!$c{gone}, "clean '$c{clean}', " . ($c{empty} ? 'empty' : 'not empty')
            . ': ' . ($c{gone} ? 'removed' : 'kept');
        is $r->{out}, "5\n", '$! untouched';
    }
};

# ---------------------------------------------------------------------------
# The unpacking into "inc".

sub inc_entries { my ($inc) = @_; return grep { !ref && /\A\Q$inc\E/ } @INC }

# The name of an archive's extraction directory, learnt from an unpacking
# into a private directory of its own.
sub extraction_name {
    my ($archive) = @_;
    my ($temp) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local @INC = @INC;
    return QEV::_extract_inc($archive, 0) =~ s{.*/}{}r;
}

subtest '_extract_inc: unpacks once, complete, skipping libraries and unsafe names' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local $ENV{QEV_CLEAN} = '';
    local @INC = @INC;
    my $archive = make_zip("$root/app.qev",
        'lib/'                              => undef,
        'lib/QevX/A.pm'                     => "package QevX::A; 1;\n",
        'lib/auto/QevX/A/A.so'              => 'library',
        'lib/auto/QevX/A/A.bs'              => '',
        'lib/auto/share/dist/QevX/data.so'  => 'shared data',
        'lib/Sort/Sonnet.pm'                => "1;\n",
        '/lead.pm'                          => 'leading slash',
        '../up.pm'                          => 'outside',
        'lib/../../up2.pm'                  => 'outside',
        '//abs/up3.pm'                      => 'absolute',
        'lib/a/../inside.pm'                => 'dot-dot',
    );
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    my $inc = QEV::_extract_inc($archive, 0);
    like $inc, qr{\A\Q$temp\E/inc-[0-9a-f]{8}\z}, 'returns the extraction directory, named by a key';

    my $state = tree_state($inc);
    is_deeply [sort grep { !-d "$inc/$_" } keys %$state],
        [qw(lead.pm lib/QevX/A.pm lib/Sort/Sonnet.pm lib/auto/QevX/A/A.bs lib/auto/share/dist/QevX/data.so)],
        'members unpacked; libraries left to the library hook except under auto/share/dist';
    is slurp("$inc/lib/QevX/A.pm"), "package QevX::A; 1;\n", 'content';
    is_deeply [sort @warnings], [map { sprintf $QEV::MSG{unsafe_member}, $_ }
        sort '../up.pm', 'lib/../../up2.pm', '//abs/up3.pm', 'lib/a/../inside.pm'],
        'each unsafe member skipped with a message';
    is_deeply [sort map { s{.*/}{}r } glob("$root/* $root/.*")], [qw(. .. app.qev private)], 'nothing written beside the private directory';
    is_deeply [sort map { s{.*/}{}r } glob("$temp/* $temp/.*")], ['.', '..', $inc =~ s{.*/}{}r],
        'no lock and no temporary directory left';
    is_deeply [inc_entries($inc)], [File::Spec->catdir($inc, 'lib'), File::Spec->catdir($inc)],
        '"lib" and "inc" itself in front of @INC';

    my $before = tree_state($temp);
    QEV::_extract_inc($archive, 0);
    is_deeply tree_state($temp), $before, 'a second call writes nothing';
    is_deeply [inc_entries($inc)], [File::Spec->catdir($inc, 'lib'), File::Spec->catdir($inc)],
        '... and adds nothing twice to @INC';
};

subtest '_extract_inc: a failed unpacking leaves no "inc" behind' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local @INC = @INC;
    my $archive = make_zip("$root/bad.qev", 'lib/Good.pm' => "1;\n", 'lib/Bad.pm' => "x" x 1000);
    # Spoil the deflated data of the second member: its CRC no longer matches.
    my $bytes = slurp($archive);
    my $at = rindex($bytes, 'lib/Bad.pm', index($bytes, "PK\001\002")) + length 'lib/Bad.pm';
    substr($bytes, $at, 4) = "\xff\xff\xff\xff";
    spew($archive, $bytes);
    is eval { QEV::_extract_inc($archive, 0); 1 }, undef, 'dies';
    is $@, sprintf($QEV::MSG{bad_member}, 'lib/Bad.pm'), 'naming the member';
    is_deeply [sort map { s{.*/}{}r } glob("$temp/* $temp/.*")], [qw(. ..)],
        'no "inc", no partial directory, no lock';
};

subtest '_remove_tree: a link is never followed, a directory no longer the one examined is left alone' => sub {
    # Each case: what is done to the tree (in $root/tree) before the removal,
    # or where the removal has examined a directory and not opened it yet
    # (its name; the working directory is the one that holds it); then the
    # path removed, relative to $root, and what of $root/tree is left.
    my @cases = (
        { name => 'links inside the tree', left => undef,
          before => sub { symlink "$_[0]/victim", "$_[0]/tree/$_" or die $! for 'link', 'a/link' } },
        { name => 'the tree itself a link', path => 'link', left => 'a a/b a/b/f a/f c c/f f',
          before => sub { symlink "$_[0]/victim", "$_[0]/link" or die $! } },
        { name => 'a directory exchanged for a link between its examination and its opening',
          left => 'a a/b', moved => 'f',
          step => sub { my ($root, $name) = @_; return unless $name eq 'b';
                        rename 'b', "$root/moved" or die $!; symlink "$root/victim", 'b' or die $! } },
        { name => 'the directory worked in exchanged for a link meanwhile', left => 'a', moved => '',
          step => sub { my ($root, $name) = @_; return unless $name eq 'b';
                        rename "$root/tree/a", "$root/moved" or die $!; symlink "$root/victim", "$root/tree/a" or die $! } },
        { name => 'a path relative to the working directory', path => 'tree', left => undef },
    );
    for my $case (@cases) {
        my $root = tempdir(CLEANUP => 1);
        for my $dir (qw(victim victim/inner tree tree/a tree/a/b tree/c)) {
            mkdir "$root/$dir" or die $!;
            spew("$root/$dir/f", $dir);
        }
        $case->{before}->($root) if $case->{before};
        my $victim = tree_state("$root/victim");
        require Cwd;
        my $back = Cwd::getcwd();
        chdir $root or die $!;
        {
            no warnings 'redefine';
            local *QEV::_before_opening_dir = sub { $case->{step}->($root, @_) } if $case->{step};
            QEV::_remove_tree($case->{path} // "$root/tree");
        }
        is Cwd::getcwd(), $root, "$case->{name}: the working directory is kept";
        chdir $back or die $!;
        is_deeply tree_state("$root/victim"), $victim, "$case->{name}: what a link leads to stays";
        my $left = -d "$root/tree" ? join(' ', sort keys %{ tree_state("$root/tree") }) : undef;
        is $left, $case->{left}, "$case->{name}: what is left of the tree";
        is join(' ', sort keys %{ tree_state("$root/moved") }), $case->{moved}, "$case->{name}: what was taken away is as it was"
            if defined $case->{moved};
        ok !-e "$root/link" && !-l "$root/link", "$case->{name}: the link removed" if ($case->{path} // '') eq 'link';
    }
};

subtest '_extract_inc: the lock and a lost race' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local @INC = @INC;
    local $QEV::LockTries = 3;
    local $QEV::LockWait = 0.05;
    my $archive = make_zip("$root/app.qev", 'lib/L.pm' => "1;\n");
    my $inc = extraction_name($archive);

    mkdir "$temp/$inc.lock" or die $!;
    QEV::_extract_inc($archive, 0);
    ok -f "$temp/$inc/lib/L.pm", 'a lock never released: unpacked without it after the tries';
    ok !-e "$temp/$inc.lock", 'the lock is removed afterwards';

    # A lock left by a start that was killed while unpacking: nothing holds
    # its file any more, so the lock is taken over at once, without waiting.
    my ($stale) = private_dir();
    my $dead = fork // die "fork: $!";
    if ($dead == 0) {
        POSIX::_exit(QEV::_take_lock("$stale/$inc.lock") ? 0 : 1);
    }
    waitpid $dead, 0;
    ok -f "$stale/$inc.lock/in-use", 'a killed start leaves its lock';
    {
        local $ENV{QEV_TEMP} = $stale;
        local $QEV::LockWait = 30;    # a wait would be seen
        my $t0 = time;
        QEV::_extract_inc($archive, 0);
        ok time - $t0 < 20, 'a stale lock is not waited for';
    }
    ok -f "$stale/$inc/lib/L.pm" && !-e "$stale/$inc.lock", 'a stale lock: unpacked and the lock removed';

    # A start that holds the lock, alive, beside the process id of one that
    # is gone (what a start in another pid namespace shows here): the lock
    # is not broken, however long the wait. Once the holder is killed, it is.
    my ($busy) = private_dir();
    pipe(my $ready, my $tell) or die "pipe: $!";
    my $holder = fork // die "fork: $!";
    if ($holder == 0) {
        close $ready;
        my $lock = QEV::_take_lock("$busy/$inc.lock") or POSIX::_exit(1);
        spew("$busy/$inc.lock/$dead", '');
        close $tell;
        select(undef, undef, undef, 300);
        POSIX::_exit(0);
    }
    close $tell;
    sysread $ready, my $byte, 1;    # end of file: the holder has the lock
    {
        local $ENV{QEV_TEMP} = $busy;
        QEV::_extract_inc($archive, 0);
    }
    ok -f "$busy/$inc/lib/L.pm", 'a lock held by a live start: unpacked without it after the tries';
    is join(' ', sort map { s{.*/}{}r } glob("$busy/$inc.lock/*")), "$dead in-use", '... its lock left alone';
    kill 'KILL', $holder;
    waitpid $holder, 0;
    ok QEV::_break_stale_lock("$busy/$inc.lock") && !-e "$busy/$inc.lock", '... and broken once its holder is gone';

    # A holder that finishes while we wait: its "inc" is used, nothing unpacked.
    my ($held) = private_dir();
    mkdir "$held/$inc.lock" or die $!;
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        select(undef, undef, undef, 0.3);
        mkdir "$held/.inc-theirs";
        spew("$held/.inc-theirs/theirs", 'complete');
        rename "$held/.inc-theirs", "$held/$inc";
        POSIX::_exit(0);
    }
    {
        local $ENV{QEV_TEMP} = $held;
        local $QEV::LockTries = 200;
        QEV::_extract_inc($archive, 0);
    }
    waitpid $pid, 0;
    is_deeply [sort keys %{ tree_state("$held/$inc") }], ['theirs'], 'a lock held: waits, then uses the holder\'s "inc"';
    ok -d "$held/$inc.lock", '... and leaves the holder\'s lock alone';

    my ($temp2) = private_dir();
    local $ENV{QEV_TEMP} = $temp2;
    my $unpack = \&QEV::_unpack_member;
    no warnings 'redefine';
    local *QEV::_unpack_member = sub {
        mkdir "$temp2/$inc";
        spew("$temp2/$inc/theirs", 'complete');
        $unpack->(@_);
    };
    QEV::_extract_inc($archive, 0);
    is_deeply [sort keys %{ tree_state("$temp2/$inc") }], ['theirs'],
        'another start\'s "inc" renamed first: ours is discarded';
    is_deeply [sort map { s{.*/}{}r } glob("$temp2/* $temp2/.*")], ['.', '..', $inc], 'nothing else left';
};

subtest '_extract_inc: archives that cannot be read' => sub {
    my ($temp, $root) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    local @INC = @INC;
    spew("$root/not-a-zip", 'plain text');
    my @cases = (
        ["$root/missing", qr/\ACannot find '\Q$root\E\/missing': No such file or directory at /],
        ["$root/not-a-zip", qr/\ARead '\Q$root\E\/not-a-zip' error: /],
    );
    for my $case (@cases) {
        my ($name, $error) = @$case;
        is eval { QEV::_extract_inc($name, 0); 1 }, undef, "$name: dies";
        like $@, $error, 'with the message';
        is_deeply [glob("$temp/*inc*")], [], 'nothing left';
    }
};

# ---------------------------------------------------------------------------

subtest '_tempfile: default mode reuses, clean mode makes fresh copies' => sub {
    my ($temp) = private_dir();
    local $ENV{QEV_TEMP} = $temp;
    my $calls = 0;
    my $fill = sub { $calls++; 'content' };

    local $ENV{QEV_CLEAN} = '';
    my ($fh, $new, $path) = QEV::_tempfile('abcd0123.pm', $fill);
    is_deeply [$new, $path, $calls], [1, "$temp/abcd0123.pm", 1], 'default, missing: a new copy';
    is do { local $/; <$fh> }, 'content', 'the handle reads it from the start';
    is slurp($path), 'content', 'complete under its name';
    spew($path, 'changed');
    ($fh, $new, $path) = QEV::_tempfile('abcd0123.pm', $fill);
    is_deeply [$new, $calls, do { local $/; <$fh> }], [0, 1, 'changed'],
        'default, present: reused as it is, nothing written';

    local $ENV{QEV_CLEAN} = 1;
    my @paths = map { (QEV::_tempfile('abcd0123.pm', $fill))[2] } 1, 2;
    isnt $paths[0], $paths[1], 'clean: every copy has a name of its own';
    like $_, qr{\A\Q$temp\E/[A-Za-z0-9_]{10}\z}, 'in the private directory' for @paths;
    is_deeply [map { slurp($_) } @paths], ['content', 'content'], 'each filled';

    is_deeply [sort map { s{.*/}{}r } glob("$temp/.*")], [qw(. ..)], 'no temporary file left';
};

subtest '_tempfile: a copy that cannot be created' => sub {
    my ($temp) = private_dir();
    local $ENV{QEV_TEMP} = "$temp/missing";
    for my $case (['', qr/\ANo such file or directory at /],
                  [1, qr/\ACannot create temporary file: No such file or directory at /]) {
        local $ENV{QEV_CLEAN} = $case->[0];
        is eval { QEV::_tempfile('abcd0123.pm', sub { 'x' }); 1 }, undef, "clean '$case->[0]': dies";
        like $@, $case->[1], 'with the system error text';
    }
};

done_testing;
