#!/usr/bin/perl
# The entry script, script/main.pl, run by a host perl with a stand-in for
# the runtime's QEV package: the reuse refusal, finding the application
# member, and the module search path it leaves.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Test::More;
use Archive::Zip qw(:ERROR_CODES);
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use VostrelTest qw($TOP write_file run);

my $ENTRY = "$TOP/script/main.pl";
my $REFUSAL = "Executable was created without the --reusable option. See 'perldoc qevc'.\n";
my $NOT_FOUND = qr/main\.pl: Can't open perl script "script\/vostrel\.pl": No such file or directory/;

# The stand-in runtime. Arguments: the entry script, the archive to
# register under the program's path "/opt/app/vostrel" (or ""), then the @INC entries to start with,
# "<find_qev>", "<find_qev_last>" and "<other hook>" standing for hooks.
# It runs the entry script the way the runtime does, without strict and
# with the member's name as file name; its _run_member reports what it got.
my $RUNNER = <<'END';
use Archive::Zip;
use File::Spec;

package QEV;
our %LibCache;
sub find_qev { return }
sub find_qev_last { return }
sub _run_member {
    my ($member, $flag) = @_;
    my $loads = eval { require Text::Abbrev; 1 } ? 'loads' : 'fails';
    print "member ", $member->fileName, "\n", "flag $flag\n", "opened $main::opened\n",
          "require $loads\n";
    for my $entry (@INC) {
        print 'inc ', ref $entry eq 'CODE'
            ? ($entry == \&find_qev ? '<find_qev>'
               : $entry == \&find_qev_last ? '<find_qev_last>' : '<other hook>')
            : $entry, "\n";
    }
    exit 0;
}

package main;
my ($entry, $archive, @inc) = @ARGV;
$QEV::LibCache{'/opt/app/vostrel'} = Archive::Zip->new($archive) if $archive ne '';
our $opened = 0;
my $new = \&Archive::Zip::new;
{ no warnings 'redefine'; *Archive::Zip::new = sub { $opened++; goto &$new }; }
my %hook = ('<find_qev>' => \&QEV::find_qev, '<find_qev_last>' => \&QEV::find_qev_last,
            '<other hook>' => sub { return });
@INC = map { $hook{$_} || $_ } @inc;
die "Text::Abbrev is loaded already\n" if $INC{'Text/Abbrev.pm'};
open(my $fh, '<', $entry) or die "$entry: $!";
my $code = do { local $/; <$fh> };
close $fh;
eval "#line 1 \"script/main.pl\"\n$code";
print STDERR $@;
exit 9;
END

# An archive file holding the given members (name => content).
sub archive {
    my ($path, %members) = @_;
    my $zip = Archive::Zip->new;
    $zip->addString($members{$_}, $_) for sort keys %members;
    $zip->writeToFileNamed($path) == AZ_OK or die "cannot write $path";
    return $path;
}

# Runs the entry script in $dir with the environment %$env (undef values
# unset it), the archive $archive registered, and @inc as @INC.
sub entry_run {
    my ($dir, $env, $archive, @inc) = @_;
    my $runner = "$dir/runner.pl";
    write_file($runner, $RUNNER);
    local %ENV = %ENV;
    delete @ENV{qw(QEV_APP_REUSE QEV_PROGNAME QEV_TEMP)};
    $ENV{QEV_PROGNAME} = '/opt/app/vostrel';
    $ENV{QEV_TEMP} = '/tmp/qev-t/cache-1';
    for my $name (keys %$env) {
        defined $env->{$name} ? ($ENV{$name} = $env->{$name}) : delete $ENV{$name};
    }
    return run(script => $runner, dir => $dir, args => [$ENTRY, $archive // '', @inc]);
}

subtest 'reuse is refused whenever QEV_APP_REUSE is set' => sub {
    for my $value ('', '0', 'code.pl') {
        my $dir = tempdir(CLEANUP => 1);
        my $app = archive("$dir/app.zip", 'script/vostrel.pl' => "1;\n");
        my $r = entry_run($dir, { QEV_APP_REUSE => $value }, $app, '<find_qev>');
        is_deeply [@$r{qw(exit out err)}], [1, '', $REFUSAL], "QEV_APP_REUSE='$value': status 1, the refusal";
    }
};

subtest 'the application member: from the registered archive, else from script/main.pl' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my $app = archive("$dir/app.zip", 'script/main.pl' => "1;\n", 'script/vostrel.pl' => "1;\n");
    make_path("$dir/script");
    archive("$dir/script/main.pl", 'script/other.pl' => "1;\n");

    my $r = entry_run($dir, {}, $app, '<find_qev>');
    is $r->{err}, '', 'registered: nothing on standard error';
    like $r->{out}, qr/\Amember script\/vostrel\.pl\nflag 1\nopened 0\n/,
        'registered: its member runs with flag 1, no other archive opened';

    archive("$dir/script/main.pl", 'script/vostrel.pl' => "1;\n");
    $r = entry_run($dir, { QEV_PROGNAME => '/opt/app/unregistered' }, $app, '<find_qev>');
    like $r->{out}, qr/\Amember script\/vostrel\.pl\nflag 1\nopened 1\n/,
        'not registered: the member of script/main.pl in the current directory';
};

subtest 'no application member: the error, and nothing runs' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my $app = archive("$dir/app.zip", 'script/main.pl' => "1;\n", 'script/vostrel.pl.bak' => "1;\n");
    my @cases = (
        ['an archive without the member', $app,
         qr/\A$NOT_FOUND \(Archive::Zip::Archive=HASH\(0x[0-9a-f]+\)\) at script\/main\.pl line \d+\.\n\z/],
        ['no archive at all', undef,
         qr/(?:\A|\n)$NOT_FOUND \(\) at script\/main\.pl line \d+\.\n\z/],
    );
    for my $case (@cases) {
        my ($name, $archive, $err) = @$case;
        my $r = entry_run($dir, {}, $archive, '<find_qev>');
        is $r->{exit}, 9, "$name: the error ends the run";
        like $r->{err}, $err, "$name: the message";
        is $r->{out}, '', "$name: the application does not run";
    }
};

subtest 'the module search path is cut to the hooks and the private directory' => sub {
    my $dir = tempdir(CLEANUP => 1);
    my $app = archive("$dir/app.zip", 'script/vostrel.pl' => "1;\n");
    my @cases = (
        { name => 'the default mode\'s entries',
          temp => '/tmp/qev-t/cache-1',
          inc  => ['/tmp/qev-t/cache-1/inc/lib', '/tmp/qev-t/cache-1/inc', '<find_qev>',
                   '/usr/share/perl5', '.', 'lib', '<other hook>', '/tmp/qev-t', '<find_qev_last>'],
          kept => ['/tmp/qev-t/cache-1/inc/lib', '/tmp/qev-t/cache-1/inc', '<find_qev>',
                   '<find_qev_last>'] },
        { name => 'a private directory whose name holds pattern characters',
          temp => '/tmp/q.e+v(1)',
          inc  => ['<find_qev>', '/tmp/qXe+v(1)/lib', '/tmp/q.e+v(1)/lib', '/tmp/q.ee+v(1)', '<find_qev_last>'],
          kept => ['<find_qev>', '/tmp/q.e+v(1)/lib', '<find_qev_last>'] },
        { name => 'QEV_TEMP in a non-canonical form',
          temp => '/tmp//qev-t/./cache-1/',
          inc  => ['/tmp/qev-t/cache-1/inc', '/tmp//qev-t/./cache-1/inc', '<find_qev>'],
          kept => ['/tmp/qev-t/cache-1/inc', '<find_qev>'] },
        { name => 'clean mode: only the hooks',
          temp => '/tmp/qev-t/temp-42',
          inc  => ['<find_qev>', '/etc/perl', '/usr/share/perl/5.36', '<find_qev_last>'],
          kept => ['<find_qev>', '<find_qev_last>'] },
    );
    for my $case (@cases) {
        my $r = entry_run($dir, { QEV_TEMP => $case->{temp} }, $app, @{ $case->{inc} });
        is $r->{err}, '', "$case->{name}: nothing on standard error";
        is_deeply [map { /\Ainc (.*)/ ? $1 : () } split /\n/, $r->{out}], $case->{kept},
            "$case->{name}: what is left, in order";
        like $r->{out}, qr/^require fails$/m,
            "$case->{name}: a module from the interpreter's own directories no longer loads";
    }
};

done_testing;
