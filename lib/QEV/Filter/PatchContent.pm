package QEV::Filter::PatchContent;
# Fixed text patches for the few modules that need them to work when they
# are loaded from an archive instead of from a library directory. Every
# replacement keeps to one line, so the patched module keeps its line
# numbers. A patch whose search text a module does not contain changes
# nothing.
use strict;
use warnings;
use QEV::Filter ();

our @ISA = ('QEV::Filter');
our $VERSION = '0.01';

# Module path in lower case => [search, replacement] pairs, applied in
# order; a search is literal text unless it is a pattern (qr//).
our %PATCHES = (
    'autoloader.pm' => [
        ['$is_dosish = ' => q{$is_dosish = $^O eq 'cygwin' || }],
    ],
    # A packed module is never loaded from perl's own library directory,
    # even where privlib names the unpacked lib/ for the data files there.
    'deprecate.pm' => [
        ['sub __loaded_from_core {' => 'sub __loaded_from_core { return 0;'],
    ],
    'pod/usage.pm' => [
        [' = $0' => ' = $ENV{QEV_0} || $0'],
        # A program that names itself as the input, with -input => $0 or
        # -input => __FILE__.
        [q{## Look up input file in path if it doesn't exist.}
            => q{$opts{'-input'} = $ENV{QEV_0} if $ENV{QEV_0} and !ref $opts{'-input'} and grep { $opts{'-input'} eq $_ } $0, QEV->can('program_file') ? QEV::program_file() : ();}],
        # perldoc is a perl program: a packed program formats its help itself.
        ['= 1 unless -e $progpath;' => '= 1 unless -e $progpath and !$ENV{QEV_0};'],
    ],
    'spreadsheet/parseexcel.pm' => [
        [qr/^=cmmt\s.*?^=cut\s*/ms => ''],
    ],
    'sql/parser.pm' => [
        ['my @dialects;' => 'require QEV; my @dialects = $QEV::LastAccessedQEV'
            . ' ? (map { m{SQL/Dialects/([^/]+)\.pm} ? $1 : () } $QEV::LastAccessedQEV->memberNames)'
            . ' : ();'],
    ],
    'tk.pm' => [
        ['foreach $dir (@INC)' => 'require QEV; foreach my $qev_name ($file, $_[1]) {'
            . ' next unless defined $qev_name;'
            . ' my $qev_member = QEV::unqev($0, $qev_name, 1) or next;'
            . ' (my $qev_base = $qev_name) =~ s{[/\\\\]}{_}g;'
            . ' return QEV::Heavy::_dl_extract($qev_member, $qev_base, $qev_base); } '
            . 'foreach $dir (@INC)'],
    ],
    'tk/widget.pm' => [
        ['if (defined($name=$INC{"$pkg.pm"}))'
            => 'if (defined($name=$INC{"$pkg.pm"}) and !ref($name) and $name !~ m{^/loader/})'],
    ],
    'win32/api/type.pm' => [
        ['INIT ' => ''],
    ],
    'win32/systeminfo.pm' => [
        ['$dll .= "cpuspd.dll";' => 'require QEV; $dll = do {'
            . ' my $qev_member = QEV::unqev($0, "lib/Win32/cpuspd.dll", 1)'
            . ' or die $! || "No such file or directory";'
            . ' my $qev_path = QEV::Heavy::_dl_extract($qev_member, "cpuspd.dll", "cpuspd.dll");'
            . ' $qev_path =~ tr{\\\\}{/}; $qev_path };'],
    ],
    'xsloader.pm' => [
        ['goto retry unless $module and defined &dl_load_file;' => 'goto retry;'],
        ['goto \&XSLoader::bootstrap_inherit unless $module and defined &dl_load_file;'
            => 'goto \&XSLoader::bootstrap_inherit;'],
    ],
    'diagnostics.pm' => [
        ['CONFIG: ' => 'CONFIG: if (0) '],
        ['if (eof(POD_DIAG)) ' => 'if (0 and eof(POD_DIAG)) '],
        ['close POD_DIAG' => '# close POD_DIAG'],
        ['while (<POD_DIAG>) ' => 'require QEV; require Config; foreach (do {'
            . ' my $qev_v = $Config::Config{version}; my $qev_pod;'
            . ' for my $qev_name ("lib/pod/perldiag.pod", "lib/Pod/perldiag.pod",'
            . ' "lib/pod/perldiag-$qev_v.pod", "lib/Pod/perldiag-$qev_v.pod",'
            . ' "lib/pods/perldiag.pod", "lib/pods/perldiag-$qev_v.pod") {'
            . ' $qev_pod = QEV::read_file($qev_name); last if defined $qev_pod; }'
            . ' defined $qev_pod ? map({ "$_\n\n" } split /(?:\r?\n){2,}/, $qev_pod) : () }) '],
    ],
    'utf8_heavy.pl' => [
        ['$list ||= eval { $caller->$type(); }' => '$list = eval { $caller->$type(); }'],
        ['|| croak("Can\'t find $encoding character property definition via $caller->$type or $file.pl")'
            => '|| croak("Can\'t find $encoding character property definition via $caller->$type or $file.pl") unless $list;'],
    ],
);

# $filter->apply(\$text, $filename, $module_name): edits the text in place
# and returns it. The module name is its path below its library directory,
# such as "XSLoader.pm", in any letter case.
sub apply {
    my ($self, $ref, $filename, $module_name) = @_;
    $$ref =~ s/\A\xEF\xBB\xBF//;
    my $patches = defined $module_name ? $PATCHES{lc $module_name} : undef;
    for my $patch (@{ $patches // [] }) {
        my ($search, $replacement) = @$patch;
        if (ref $search) {
            $$ref =~ s/$search/$replacement/g;
        }
        else {
            $$ref =~ s/\Q$search\E/$replacement/g;
        }
    }
    return $$ref;
}

1;
