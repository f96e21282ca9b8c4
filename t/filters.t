#!/usr/bin/perl
# The source filters: POD removal that keeps line numbers, and the patch
# table, on made-up texts and on this Perl's own modules.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Config;
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use QEV::Filter;
use QEV::Filter::PodStrip;
use QEV::Filter::PatchContent;
use QevRun qw(run_cmd);

sub pod_strip {
    my ($text, $file) = @_;
    QEV::Filter::PodStrip->new->apply(\$text, $file);
    return $text;
}

sub patch {
    my ($text, $module) = @_;
    my $returned = QEV::Filter::PatchContent->new->apply(\$text, "/lib/$module", $module);
    die "apply returned another text than it left\n" if $returned ne $text;
    return $text;
}

subtest 'filter objects' => sub {
    my $named = QEV::Filter->new('PodStrip', 'PatchContent');
    is ref $named, 'QEV::Filter', 'the base class with names';
    is_deeply [@$named], ['PodStrip', 'PatchContent'], 'holds the names';
    for my $class (qw(QEV::Filter::PodStrip QEV::Filter::PatchContent)) {
        my $filter = $class->new;
        isa_ok $filter, 'QEV::Filter', $class;
        is scalar(@$filter), 0, "$class: made without names";
    }
    my $text = "=pod\n\n=cut\nxsloader();\n";
    is $named->apply(\$text, 'X.pm', 'no/such.pm'), qq{#line 1 "X.pm"\n\n#line 4\nxsloader();\n},
        'the named filters run in order';
    ok !eval { QEV::Filter->new('NoSuchFilter'); 1 }, 'an unknown filter name fails';
    like $@, qr{QEV/Filter/NoSuchFilter\.pm}, 'naming the file looked for';
    ok !eval { QEV::Filter->new('../PodStrip'); 1 }, 'a name that is not a plain word fails';
    like $@, qr/\AQEV::Filter: bad filter name '\.\.\/PodStrip'/, 'with a clear message';
};

# Input, file name, expected text.
my @pod_cases = (
    ['no POD: only the leading directive', "use strict;\n1;\n", 'A.pm',
     qq{#line 1 "A.pm"\nuse strict;\n1;\n}],
    ['no file name: no directive', "=pod\n\n=cut\n1;\n", '', "\n#line 4\n1;\n"],
    ['a "#!" first line stays first', "#!/usr/bin/perl -w\nprint 1;\n", 'b.pl',
     qq{#!/usr/bin/perl -w\n#line 2 "b.pl"\nprint 1;\n}],
    ['POD at the very start', "=head1 NAME\n\nX\n\n=cut\n\nsub x {}\n", 'X.pm',
     qq{#line 1 "X.pm"\n\n#line 6\n\nsub x {}\n}],
    ['a block between code', "a();\n\n=item x\n\ntext\n=cut\t \nb();\n", 'F',
     qq{#line 1 "F"\na();\n\n#line 7\nb();\n}],
    ['two blocks', "a();\n=pod\n=cut\n\n=over 4\n\n=back\n\n=cut\nb();\n", 'F',
     qq{#line 1 "F"\na();\n#line 4\n\n#line 10\nb();\n}],
    ['a block that runs to the end', "a();\n\n=head2 Rest\n\nno cut\n", 'F',
     qq{#line 1 "F"\na();\n\n#line 6}],
    ['CR LF line ends', "a();\r\n=pod\r\n\r\n=cut\r\nb();\r\n", 'F',
     qq{#line 1 "F"\na();\r\n#line 5\r\nb();\r\n}],
    ['__END__ with POD after it', "1;\n__END__\n\n=head1 NAME\n\nX\n", 'F',
     qq{#line 1 "F"\n1;\n__END__\n\n#line 7}],
    ['__DATA__ is never filtered', "1;\n\n=pod\n\n=cut\n__DATA__\n=head1 kept\n\n=cut\n", 'F',
     qq{#line 1 "F"\n1;\n\n#line 6\n__DATA__\n=head1 kept\n\n=cut\n}],
    ['__DATA__ with CR LF', "1;\r\n__DATA__\r\n=pod\r\n", 'F',
     qq{#line 1 "F"\n1;\r\n__DATA__\r\n=pod\r\n}],
    ['a block that runs into __DATA__ ends its line', "1;\n=pod\n__DATA__\nx\n", 'F',
     qq{#line 1 "F"\n1;\n#line 3\n__DATA__\nx\n}],
    ['=encoding before a block', "1;\n\n=encoding utf8\n\n=head1 NAME\n\n=cut\n2;\n", 'F',
     qq{#line 1 "F"\n1;\n\n\n\n#line 8\n2;\n}],
    ['=encoding keeps the line breaks it spans; a =cut right after it goes too',
     "=encoding latin1\n\n\n=cut\n2;\n", 'F', qq{#line 1 "F"\n\n\n\n\n2;\n}],
    ['a byte order mark goes', "\xEF\xBB\xBFuse strict;\n", 'F', qq{#line 1 "F"\nuse strict;\n}],
    ['=headings need a digit and a whole word', "1;\n=header\n=pods\n=cut\n", 'F',
     qq{#line 1 "F"\n1;\n=header\n=pods\n=cut\n}],
);
subtest 'POD removal' => sub {
    for my $case (@pod_cases) {
        my ($name, $in, $file, $want) = @$case;
        is pod_strip($in, $file), $want, $name;
    }
};

# Each marker line records __LINE__; it must be the line the marker had in
# the unfiltered text. The die names the file and the line it had too.
my @line_texts = (
    ['POD at the start, in the middle and to the end', <<'END'],
=head1 NAME

Test - a module

=cut

use strict;
mark('a', __LINE__);

=head2 method

Text.

=cut
mark('b', __LINE__);
=pod
=cut
mark('c', __LINE__);

=encoding utf8

=cut

mark('d', __LINE__);
=encoding latin1
=cut
mark('e', __LINE__);
die "stop";

=head1 MORE

never ends
END
    ['a "#!" line and __END__', <<'END'],
#!/usr/bin/perl

=pod

=cut
mark('a', __LINE__);
die "stop";
__END__

=head1 NAME

=cut
END
);
our %got;
sub mark { $got{$_[0]} = $_[1] }
subtest 'line numbers kept' => sub {
    for my $case (@line_texts) {
        my ($name, $text) = @$case;
        my %want;
        my $n = 0;
        for (split /\n/, $text) {
            $n++;
            $want{$1} = $n if /mark\('(\w)'/;
            $want{die} = $n if /^die/;
        }
        local %got;
        my $filtered = pod_strip($text, 't/Line.pm');
        ok !defined eval "package main;\n$filtered\n;1", "$name: compiles and stops";
        like $@, qr/\Astop at t\/Line\.pm line $want{die}\.\n\z/, "$name: the die names file and line";
        delete $want{die};
        is_deeply \%got, \%want, "$name: every marker on its line";
    }
};

# Pairs the table gives literally: module, search, replacement.
my @literal_patches = (
    ['AutoLoader.pm', '$is_dosish = ', q{$is_dosish = $^O eq 'cygwin' || }],
    ['Pod/Usage.pm', ' = $0', ' = $ENV{QEV_0} || $0'],
    ['Tk/Widget.pm', 'if (defined($name=$INC{"$pkg.pm"}))',
     'if (defined($name=$INC{"$pkg.pm"}) and !ref($name) and $name !~ m{^/loader/})'],
    ['Win32/API/Type.pm', 'INIT ', ''],
    ['XSLoader.pm', 'goto retry unless $module and defined &dl_load_file;', 'goto retry;'],
    ['XSLoader.pm', 'goto \&XSLoader::bootstrap_inherit unless $module and defined &dl_load_file;',
     'goto \&XSLoader::bootstrap_inherit;'],
    ['diagnostics.pm', 'CONFIG: ', 'CONFIG: if (0) '],
    ['diagnostics.pm', 'if (eof(POD_DIAG)) ', 'if (0 and eof(POD_DIAG)) '],
    ['diagnostics.pm', 'close POD_DIAG', '# close POD_DIAG'],
    ['utf8_heavy.pl', '$list ||= eval { $caller->$type(); }', '$list = eval { $caller->$type(); }'],
    ['utf8_heavy.pl',
     q{|| croak("Can't find $encoding character property definition via $caller->$type or $file.pl")},
     q{|| croak("Can't find $encoding character property definition via $caller->$type or $file.pl") unless $list;}],
);
subtest 'patches given literally: every occurrence, only in their module' => sub {
    for my $case (@literal_patches) {
        my ($module, $search, $replacement) = @$case;
        my $text = "x;\n$search\ny; $search z;\n";
        is patch($text, $module), "x;\n$replacement\ny; $replacement z;\n", "$module: '$search'";
        is patch($text, lc $module), patch($text, $module), "$module: found in lower case too";
        is patch($text, 'Other.pm'), $text, "$module: '$search' left alone elsewhere";
    }
    my $other = "x;\ny;\n";
    is patch($other, $_), $other, "$_: a text without the targets is unchanged"
        for qw(AutoLoader.pm XSLoader.pm diagnostics.pm utf8_heavy.pl Tk.pm SQL/Parser.pm);
};

subtest 'byte order mark and the pattern patch' => sub {
    is patch("\xEF\xBB\xBFuse strict;\n", 'Any/Module.pm'), "use strict;\n", 'the mark goes, for any module';
    is patch("use strict;\xEF\xBB\xBF\n", 'Any/Module.pm'), "use strict;\xEF\xBB\xBF\n", 'only at the very start';
    my $excel = "a();\n=cmmt  one\nx\n=cut\nb();\n=cmmt\ty\n=cut \n\nc();\n=cmmtx\n=cut\n";
    is patch($excel, 'Spreadsheet/ParseExcel.pm'), "a();\nb();\nc();\n=cmmtx\n=cut\n",
        'ParseExcel: every =cmmt block goes, each up to its first =cut';
};

# Stand-ins for the runtime module, for the patches that call into it.
our (@unqev_calls, @extract_calls, %members, %files);
{
    package QEV;
    sub unqev { push @main::unqev_calls, [@_]; return $main::members{ $_[1] } }
    sub read_file { return $main::files{ $_[0] } }
    package QEV::Heavy;
    sub _dl_extract { push @main::extract_calls, [@_]; return "C:\\priv\\$_[2]" }
    package FakeZip;
    sub memberNames { return @{ $_[0] } }
}
$INC{'QEV.pm'} = __FILE__;

subtest 'SQL/Parser.pm: dialects from the last archive' => sub {
    my $code = patch('my @dialects; push @dialects, "Own"; \@dialects', 'SQL/Parser.pm');
    local $QEV::LastAccessedQEV = bless [qw(lib/SQL/Dialects/ANSI.pm lib/SQL/Parser.pm
        SQL/Dialects/CSV.pm lib/SQL/Dialects/Role/X.pm lib/SQL/Dialects/)], 'FakeZip';
    is_deeply eval($code), [qw(ANSI CSV Own)], 'one name per dialect module, none with "/"'
        or diag $@;
    local $QEV::LastAccessedQEV;
    is_deeply eval($code), ['Own'], 'no archive yet: none' or diag $@;
};

subtest 'Tk.pm: findINC serves files from the archive' => sub {
    my $findinc = patch(<<'END', 'Tk.pm');
sub {
 my $file = join('/',@_);
 my $dir;
 $file =~ s,::,/,g;
 foreach $dir (@INC)
  {
   my $path;
   return $path if (-e ($path = "$dir/$file"));
  }
 return undef;
}
END
    my $find = eval $findinc or die $@;
    my @cases = (
        ['under the joined name', {'Tk/images/logo.xbm' => 'M1'}, 'M1', 'Tk_images_logo.xbm'],
        ['under the second argument', {'images\\logo.xbm' => 'M2'}, 'M2', 'images_logo.xbm', 'images\\logo.xbm'],
    );
    for my $case (@cases) {
        my ($name, $have, $member, $base, $second) = @$case;
        local %members = %$have;
        local (@unqev_calls, @extract_calls);
        is $find->('Tk', $second // 'images/logo.xbm'), "C:\\priv\\$base", "$name: the written copy";
        is_deeply \@extract_calls, [[$member, $base, $base]], "$name: written under the flattened name";
        is_deeply [map { [@$_[0, 2]] } @unqev_calls], [([$0, 1]) x @unqev_calls],
            "$name: asked of the program's archive, for the member";
    }
    local %members;
    local @extract_calls;
    is $find->('Tk', 'no/such.xbm'), undef, 'in no archive: the search path as before';
    is scalar(@extract_calls), 0, 'and nothing written';
};

subtest 'Win32/SystemInfo.pm: the helper library from the archive' => sub {
    my $code = patch('my $dll = "C:\\\\old\\\\"; $dll .= "cpuspd.dll"; $dll', 'Win32/SystemInfo.pm');
    local %members = ('lib/Win32/cpuspd.dll' => 'M');
    local (@unqev_calls, @extract_calls);
    is eval($code), 'C:/priv/cpuspd.dll', 'the written copy, with forward slashes' or diag $@;
    is_deeply [@{ $unqev_calls[0] }[0, 1, 2]], [$0, 'lib/Win32/cpuspd.dll', 1], 'asked for the member';
    is $extract_calls[0][2], 'cpuspd.dll', 'written under its own name';
    local %members;
    ok !defined eval $code, 'no such member: an error';
    isnt $@, '', 'with a message';
};

# The patches this Perl's own modules need, tried on the real files: each
# patched module is put in a library directory of its own and used there.
my %module_path = map {
    my $m = $_;
    my ($dir) = grep { !ref && -f "$_/$m" } @INC;
    ($m => defined $dir ? "$dir/$m" : undef);
} qw(XSLoader.pm AutoLoader.pm Pod/Usage.pm diagnostics.pm);
my $patched = tempdir(CLEANUP => 1);
for my $m (keys %module_path) {
    my $path = $module_path{$m} // next;
    open(my $in, '<:raw', $path) or die "$path: $!";
    my $text = do { local $/; <$in> };
    QEV::Filter::PodStrip->new->apply(\$text, $path);
    QEV::Filter::PatchContent->new->apply(\$text, $path, $m);
    (my $dir = "$patched/$m") =~ s{/[^/]+\z}{};
    make_path($dir);
    open(my $out, '>:raw', "$patched/$m") or die "$patched/$m: $!";
    print {$out} $text;
    close $out or die "$patched/$m: $!";
}
open(my $stub, '>', "$patched/QEV.pm") or die "$patched/QEV.pm: $!";
print {$stub} <<'END';
package QEV;
sub read_file { return $_[0] eq "lib/Pod/perldiag-$ENV{VERSION}.pod" ? $ENV{DIAG_POD} : undef }
1;
END
close $stub or die "$patched/QEV.pm: $!";

# Runs perl on $code with the patched modules first, and %env added to the
# environment: its status and its output followed by its error output.
sub run_perl {
    my ($code, %env) = @_;
    my $r = run_cmd(command => [$^X, "-I$patched", '-e', $code], env => \%env);
    return ($r->{exit} || $r->{signal}, $r->{out} . $r->{err});
}

subtest 'this Perl: XSLoader hands every load to DynaLoader' => sub {
    plan skip_all => 'no XSLoader.pm' unless $module_path{'XSLoader.pm'};
    my $code = 'use XSLoader; require DynaLoader; my $n = 0; my $orig = \&DynaLoader::bootstrap_inherit;'
             . ' { no warnings; *DynaLoader::bootstrap_inherit = sub { $n++; goto &$orig } }'
             . ' require List::Util; print List::Util::sum(2, 3), " $n $INC{q{XSLoader.pm}}"';
    my ($status, $out) = run_perl($code);
    is $out, "5 1 $patched/XSLoader.pm", 'List::Util loads through DynaLoader';
    is $status, 0, 'status 0';
};

subtest 'this Perl: AutoLoader and Pod::Usage' => sub {
    plan skip_all => 'no AutoLoader.pm or Pod/Usage.pm'
        unless $module_path{'AutoLoader.pm'} && $module_path{'Pod/Usage.pm'};
    my ($status, $out) = run_perl('use AutoLoader; print $INC{q{AutoLoader.pm}}');
    is_deeply [$status, $out], [0, "$patched/AutoLoader.pm"], 'the patched AutoLoader compiles';
    my $script = "$patched/script.pl";
    open(my $fh, '>', $script) or die "$script: $!";
    print {$fh} "1;\n\n=head1 SYNOPSIS\n\nscript-copy usage\n\n=cut\n";
    close $fh or die "$script: $!";
    ($status, $out) = run_perl('use Pod::Usage; pod2usage(-exitval => "NOEXIT", -output => \*STDOUT)',
                               QEV_0 => $script);
    like $out, qr/script-copy usage/, 'Pod::Usage reads the script copy named by QEV_0';
};

subtest 'this Perl: diagnostics reads perldiag from the archive' => sub {
    plan skip_all => 'no diagnostics.pm' unless $module_path{'diagnostics.pm'};
    my $pod = "=head1 NAME\r\n\r\nperldiag\n\n\n=over 4\n\n=item Use of uninitialized value%s\n\n"
            . "(W uninitialized) From the archive.\n\n=back\n";
    my $code = 'use diagnostics; my $x; my $y = $x + 1; print STDERR "done\n"';
    my ($status, $out) = run_perl($code, DIAG_POD => $pod, VERSION => $Config{version});
    like $out, qr/Use of uninitialized value \$x in addition.*\n\s+\(W uninitialized\) From the archive\./,
        'the warning explained from the archive copy';
    like $out, qr/^done$/m, 'and the program goes on';
    ($status, $out) = run_perl($code, VERSION => $Config{version});
    like $out, qr/No diagnostics\?/, 'no copy in any archive: it says so';
    isnt $status, 0, 'and fails';
};

done_testing;
