#!/usr/bin/perl
# qevl runs a script or a .qev archive named on its command line, as a user
# starts it: arguments, $0, exit statuses and error messages, and an
# archive whose XS module's library exists only inside the archive.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib";
use Archive::Zip ();
use File::Path qw(make_path);
use Test::More;
use QevlTest qw($TOP $USER product scratch run seen write_file read_file make_zip);
use QevRun qw(run_cmd);

my $qevl = product('qevl');

# Prints what a script sees, one "NAME=<value>" line each.
my $SHOW = <<'END';
print "0=<$0>\n";
print "ARGV=<$_>\n" for @ARGV;
print 'DOT=<', ((grep { !ref && $_ eq '.' } @INC) ? 'yes' : 'no'), ">\n";
END

my $USAGE = "Usage: $qevl [ -Alib.qev ] [ -Idir ] [ -Mmodule ] [ src.qev ] [ program.pl ]\n"
          . "       $qevl [ -B|-b ] [-Ooutfile] src.qev\n";

# A script in the run's directory (%t: that directory), run as named with
# the arguments. out/err: exact texts (err a pattern when a Regexp); argv
# and zero: what the script saw. No status: any failure status.
my @script_cases = (
    { name => 'arguments reach the script unchanged; a bare name runs without "." in @INC',
      script => $SHOW, as => 'show.pl',
      args => ['a b', '"q"', "it's", '', '-x', '=x', '--qev-options', '-Ifoo'],
      argv => ['a b', '"q"', "it's", '', '-x', '=x', '--qev-options', '-Ifoo'],
      zero => 'show.pl', dot => 'no', status => 0, err => '' },
    { name => 'named with a directory part', script => $SHOW, as => 'sub/show.pl',
      zero => 'sub/show.pl', argv => [], status => 0, err => '' },
    { name => 'named "./show.pl"', script => $SHOW, as => './show.pl',
      zero => './show.pl', status => 0, err => '' },
    { name => 'named by its absolute path', script => $SHOW, as => '%t/show.pl',
      zero => '%t/show.pl', status => 0, err => '' },
    { name => 'exit 3', script => "print \"out\\n\";\nexit 3;\n", as => 'show.pl',
      out => "out\n", err => '', status => 3 },
    { name => '_TK_EXIT_(4): status 4, nothing printed', script => "die '_TK_EXIT_(4)';\n",
      as => 'show.pl', out => '', err => '', status => 4 },
    { name => 'a die: its message once, the status the interpreter gives ($! 0: 255)',
      script => "print \"before\\n\";\n\$! = 0;\ndie \"boom\\n\";\n", as => 'show.pl',
      out => "before\n", err => "boom\n", status => 255 },
    { name => 'a die with $! set: that number is the status',
      script => "\$! = 28;\ndie \"boom\\n\";\n", as => 'show.pl', err => "boom\n", status => 28 },
    { name => 'a die without a line end: the script position, once',
      script => "\n\$! = 0;\ndie 'boom';\n", as => 'show.pl',
      err => qr/\Aboom at \S*show\.pl line 3\.\n\z/, status => 255 },
    { name => 'a missing script', as => 'x.pl', out => '',
      err => qq{qev.pl: Can't open perl script "x.pl": No such file or directory\n} },
    { name => 'a directory named as the script', as => 'sub', out => '',
      err => qq{qev.pl: Can't open perl script "sub": Is a directory\n} },
    { name => 'no arguments: the usage text', out => '', err => $USAGE },
);
for my $case (@script_cases) {
    subtest "script: $case->{name}" => sub {
        my $t = scratch();
        make_path("$t/sub");
        if (defined $case->{script}) {
            write_file("$t/show.pl", $case->{script});
            write_file("$t/sub/show.pl", $case->{script});
        }
        my @args = map { s/%t/$t/gr } grep { defined } $case->{as}, @{ $case->{args} // [] };
        my $r = run(command => [$qevl, @args], tmp => $t);
        if (defined $case->{status}) {
            is $r->{exit}, $case->{status}, "status $case->{status}";
        } else {
            ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
        }
        if (ref $case->{err}) {
            like $r->{err}, $case->{err}, 'standard error';
        } elsif (defined $case->{err}) {
            is $r->{err}, $case->{err}, 'standard error';
        }
        is $r->{out}, $case->{out}, 'standard output' if defined $case->{out};
        is_deeply seen($r->{out}, 'ARGV'), $case->{argv}, '@ARGV' if $case->{argv};
        is_deeply seen($r->{out}, '0'), [$case->{zero} =~ s/%t/$t/gr], '$0' if $case->{zero};
        is_deeply seen($r->{out}, 'DOT'), [$case->{dot}], '"." in @INC' if $case->{dot};
    };
}

# Archives run as "qevl NAME.qev ARGS": the entry script, or the member
# that the first argument names.
my @archive_cases = (
    { name => 'script/main.pl gets the arguments; $0 is the archive as named',
      members => ['script/main.pl' => $SHOW], args => ['a b', '', '-x'],
      argv => ['a b', '', '-x'], zero => 'app.qev', status => 0, err => '' },
    { name => 'the first argument names the script and is used up',
      members => ['script/tool.pl' => "print \"tool \@ARGV\\n\";\n"], args => ['tool', '-q'],
      out => "tool -q\n", status => 0, err => '' },
    { name => 'exit 5', members => ['script/main.pl' => "exit 5;\n"], out => '', status => 5 },
    { name => '_TK_EXIT_(6): status 6, nothing printed',
      members => ['script/main.pl' => "die '_TK_EXIT_(6)';\n"], out => '', err => '', status => 6 },
    { name => 'a die: its message once, naming the member and line',
      members => ['script/main.pl' => "print \"before\\n\";\n\$! = 0;\ndie 'boom';\n"],
      out => "before\n", err => "boom at script/main.pl line 3.\n", status => 255 },
    { name => 'an argument that names no script',
      members => ['script/tool.pl' => "1;\n"], args => ['nope'], out => '',
      err => qr/\AQEV\.pm: Can't open perl script "nope": No such file or directory at .*\n\z/ },
    { name => 'no script and no argument', members => ['lib/X.pm' => "1;\n"], out => '',
      err => "Usage: app.qev script_file_name.\n" },
);
for my $case (@archive_cases) {
    subtest "archive: $case->{name}" => sub {
        my $t = scratch();
        make_zip("$t/app.qev", @{ $case->{members} });
        my $r = run(command => [$qevl, 'app.qev', @{ $case->{args} // [] }], tmp => $t);
        if (defined $case->{status}) {
            is $r->{exit}, $case->{status}, "status $case->{status}";
        } else {
            ok $r->{exit} != 0 && !$r->{signal}, 'a failure status' or diag "status $r->{exit}";
        }
        if (ref $case->{err}) {
            like $r->{err}, $case->{err}, 'standard error';
        } elsif (defined $case->{err}) {
            is $r->{err}, $case->{err}, 'standard error';
        }
        is $r->{out}, $case->{out}, 'standard output' if defined $case->{out};
        is_deeply seen($r->{out}, 'ARGV'), $case->{argv}, '@ARGV' if $case->{argv};
        is_deeply seen($r->{out}, '0'), [$case->{zero}], '$0' if $case->{zero};
    };
}

subtest 'archive: a pure-Perl module and an XS library that exists only in the archive' => sub {
    # MIME::Base64: an XS module that qevl does not carry. Its .pm and .so
    # go into the archive; the run happens with the host's Perl library
    # hidden, so the library can only come from the archive.
    my $sandbox = "$TOP/tools/noperl-sandbox";
    plan skip_all => "$sandbox is missing" unless -x $sandbox;
    my $check = run_cmd(command => [$sandbox, '--check']);
    plan skip_all => "the host's Perl cannot be hidden: $check->{err}" if $check->{exit} == 77;
    is $check->{exit}, 0, 'the sandbox can be made' or diag $check->{err};
    require MIME::Base64;
    (my $pm = $INC{'MIME/Base64.pm'}) =~ m{/MIME/Base64\.pm\z} or die $INC{'MIME/Base64.pm'};
    (my $so = $pm) =~ s{/MIME/Base64\.pm\z}{/auto/MIME/Base64/Base64.so};
    plan skip_all => "no $so beside $pm" unless -f $so;
    my $so_bytes = read_file($so);
    my $so_name = sprintf '%08x.so', Archive::Zip::computeCRC32($so_bytes);

    my $t = scratch();
    make_zip("$t/app.qev",
        'script/main.pl' => <<'END',
BEGIN {
    print 'CARRIED=<', (exists $INC{'MIME/Base64.pm'}
        || exists $QEV::Heavy::FullCache{'auto/MIME/Base64/Base64.so'} ? 'yes' : 'no'), ">\n";
}
use Greet;
use MIME::Base64 qw(encode_base64);
print 'GREET=<', Greet::hello(), ">\n";
print 'GREET_FROM=<', $INC{'Greet.pm'}, ">\n";
print 'B64=<', encode_base64("qevl", ''), ">\n";
my ($i) = grep { $DynaLoader::dl_modules[$_] eq 'MIME::Base64' } 0 .. $#DynaLoader::dl_modules;
print 'LIB=<', (defined $i ? $DynaLoader::dl_shared_objects[$i] : 'none'), ">\n";
print "TEMP=<$ENV{QEV_TEMP}>\n";
print "ARGV=<$_>\n" for @ARGV;
END
        'lib/Greet.pm' => "package Greet;\nsub hello { 'hello from Greet' }\n1;\n",
        'lib/MIME/Base64.pm' => read_file($pm),
        'lib/auto/MIME/Base64/Base64.so' => $so_bytes,
    );
    my $r = run(command => [$sandbox, $qevl, 'app.qev', 'x y'], tmp => $t);
    is $r->{exit}, 0, 'status 0' or diag $r->{err};
    is $r->{err}, '', 'nothing on standard error';
    is_deeply seen($r->{out}, 'CARRIED'), ['no'], 'qevl itself does not carry MIME::Base64';
    is_deeply seen($r->{out}, 'GREET'), ['hello from Greet'], 'the pure-Perl module ran';
    is_deeply seen($r->{out}, 'B64'), ['cWV2bA=='], 'the XS module works';
    is_deeply seen($r->{out}, 'ARGV'), ['x y'], '@ARGV';
    my ($temp) = @{ seen($r->{out}, 'TEMP') };
    like $temp // '', qr{\A\Q$t/qev-$USER/cache-\E[0-9a-f]{40}\z}, 'a per-build private directory';
    like seen($r->{out}, 'GREET_FROM')->[0] // '', qr{\A\Q$temp\E/inc-[0-9a-f]{8}/lib/Greet\.pm\z},
        'the module came from the extraction directory';
    is_deeply seen($r->{out}, 'LIB'), ["$temp/$so_name"],
        'the library was loaded from its copy named by CRC-32 + ".so"';
    ok -f "$temp/$so_name" && read_file("$temp/$so_name") eq $so_bytes,
        'the copy holds the archive member';
    is_deeply [glob("$temp/inc-*/lib/auto/MIME/Base64/Base64.so")], [], 'the library is not unpacked into the extraction';
};

done_testing;
