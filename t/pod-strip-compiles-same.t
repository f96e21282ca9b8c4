#!/usr/bin/perl
# POD removal never changes what perl compiles: a module and its filtered
# text define the same subs with the same ops (constants, patterns and line
# numbers included), and a file that only returns a value returns the same
# one. Made-up texts where POD-like lines sit in here-documents, strings,
# patterns and formats, or where perl takes a block for POD in the middle
# of an expression; and every module under every directory of this perl's
# @INC.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use Test::More;
use Digest::MD5 qw(md5_hex);
use File::Find ();
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use QEV::Filter::PodStrip;
use QevRun qw(run_cmd start_cmd finish_cmd);

my $work = tempdir(CLEANUP => 1);

sub spew {
    my ($path, $text) = @_;
    (my $dir = $path) =~ s{/[^/]+\z}{};
    make_path($dir);
    open my $fh, '>:raw', $path or die "$path: $!";
    print {$fh} $text;
    close $fh or die "$path: $!";
}

sub pod_strip {
    my ($text, $path) = @_;
    QEV::Filter::PodStrip->new->apply(\$text, $path);
    return $text;
}

# Run by a fresh perl: requires each file named (a path relative to @INC,
# or an absolute one), writing its index to PROGRESS first, then writes to
# OUT a line per file ("ok" or "failed", a digest of what require returned)
# and a line per sub whose file is an absolute path (its name, file and a
# digest of its ops). Modules may redefine what they like, so what the dump
# needs is taken before any is loaded.
my $DUMP = <<'DUMP';
no strict;
no warnings;
use B ();
use Digest::MD5 ();
use POSIX ();
my ($POK, $IOK, $NOK, $KIDS) = (B::SVf_POK(), B::SVf_IOK(), B::SVf_NOK(), B::OPf_KIDS());
my $md5_hex = \&Digest::MD5::md5_hex;
my $exit = \&POSIX::_exit;
BEGIN { *CORE::GLOBAL::exit = sub { die "exit called\n" } }
my ($progress, $out, @items) = @ARGV;
open my $p, '>>', $progress or die "$progress: $!";
select((select($p), $| = 1)[0]);
my @lines;
for my $i (0 .. $#items) {
    print {$p} "$i\n";
    local $SIG{ALRM} = sub { die "timed out\n" };
    alarm 10;
    my $value = eval { require $items[$i] };
    my $ok = $@ eq '';
    alarm 0;
    $value = !defined $value ? 'undef' : ref $value ? ref $value : $value;
    $value = join '.', map { ord } split //, $value if $value =~ /[^\x00-\xff]/;
    push @lines, ($ok ? 'ok' : 'failed') . "\t$items[$i]\t" . $md5_hex->($value) . "\n";
}
print {$p} "dumping\n";
my ($sv_text, $walk);
$sv_text = sub {
    my ($sv) = @_;
    return 'none' if !$sv || !$$sv;
    return ref $sv if $sv->isa('B::SPECIAL');
    return 'sub ' . $walk->($sv) if $sv->isa('B::CV');
    my $flags = $sv->FLAGS;
    my $text = ref $sv;
    $text .= ' pv ' . $sv->PV if $flags & $POK;
    $text .= ' iv ' . $sv->IV if $flags & $IOK;
    $text .= ' nv ' . $sv->NV if $flags & $NOK;
    return $text;
};
$walk = sub {
    my ($cv) = @_;
    return 'xsub' if !${ $cv->ROOT };
    my $pad = eval { ($cv->PADLIST->ARRAY)[1] };
    my $digest = Digest::MD5->new;
    my @ops = ($cv->ROOT);
    while (my $op = pop @ops) {
        next if !$$op;
        my $line = join ' ', $op->name, $op->flags, $op->private;
        if ($op->isa('B::COP')) {
            $line .= ' line ' . $op->line;
        }
        elsif ($op->isa('B::PMOP')) {
            $line .= ' /' . ($op->precomp // '') . '/';
            my $replacement = $op->pmreplroot;
            push @ops, $replacement if ref $replacement && $replacement->isa('B::OP');
        }
        elsif ($op->isa('B::PADOP')) {
            $line .= ' ' . $sv_text->($pad && $pad->ARRAYelt($op->padix));
        }
        elsif ($op->isa('B::SVOP')) {
            my $sv = $op->sv;
            $sv = $pad->ARRAYelt($op->targ) if !$$sv && $pad;
            $line .= ' ' . $sv_text->($sv);
        }
        $line = join '.', map { ord } split //, $line if $line =~ /[^\x00-\xff]/;
        $digest->add("$line\n");
        if ($op->flags & $KIDS) {
            my @kids;
            for (my $kid = $op->first; $$kid; $kid = $kid->sibling) { push @kids, $kid }
            push @ops, reverse @kids;
        }
    }
    return $digest->hexdigest;
};
my @stashes = ('main::');
my %seen;
while (defined(my $stash = shift @stashes)) {
    for my $name (sort keys %$stash) {
        my $full = $stash eq 'main::' ? $name : "$stash$name";
        if ($name =~ /::\z/) {
            push @stashes, $full if !$seen{$full}++ && $full ne 'main::main::';
            next;
        }
        my $glob = \$stash->{$name};
        next if ref $glob ne 'GLOB' || !defined *{$glob}{CODE};
        my $cv = B::svref_2object(*{$glob}{CODE});
        next if $cv->FILE !~ m{\A/};
        push @lines, "sub\t$full\t" . $cv->FILE . "\t" . $walk->($cv) . "\n";
    }
}
open my $o, '>', $out or die "$out: $!";
print {$o} @lines;
close $o or die "$out: $!";
print {$p} "done\n";
$exit->(0);    # no END blocks or destructors of what was loaded
DUMP
spew("$work/dump.pl", $DUMP);

# Loads the items in two fresh perls at once: one with the directories
# "original" first in @INC, one with "filtered" (and each item renamed as
# "rename" says). A module that ends the process (or hangs) is left out of
# both, and both start again. Returns the two dumps (file => [status,
# digest of the value], sub => [file, digest of the ops]) and the names
# left out.
sub load_both {
    my (%o) = @_;
    my (%left_out, @dumps);
    my %rename = %{ $o{rename} // {} };
    my %back = reverse %rename;
    my $home = tempdir(CLEANUP => 1);
    for my $round (1 .. 20) {
        my @list = grep { !$left_out{$_} } @{ $o{items} };
        my %runs;
        for my $side ('original', 'filtered') {
            unlink "$work/$side.progress", "$work/$side.out";
            my @names = $side eq 'filtered' ? map { $rename{$_} // $_ } @list : @list;
            $runs{$side} = start_cmd(
                command => [$^X, (map {"-I$_"} @{ $o{$side} // [] }),
                            "$work/dump.pl", "$work/$side.progress", "$work/$side.out", @names],
                env => { PERL_HASH_SEED => 0, PERL_PERTURB_KEYS => 0, HOME => $home },
                dir => $home, timeout => 300);
        }
        my %results = map { ($_ => finish_cmd($runs{$_})) } keys %runs;
        my $again;
        for my $side (sort keys %results) {
            open my $in, '<', "$work/$side.progress" or die "$side: no progress: $results{$side}{err}";
            chomp(my @steps = <$in>);
            next if @steps && $steps[-1] eq 'done';
            die "$side: the dump failed: $results{$side}{err}" if @steps && $steps[-1] eq 'dumping';
            die "$side: the loader did not start: $results{$side}{err}" if !@steps;
            $left_out{ $list[ $steps[-1] ] } = 1;
            $again = 1;
        }
        next if $again;
        for my $side ('original', 'filtered') {
            my (%files, %subs);
            open my $in, '<', "$work/$side.out" or die "$side.out: $!";
            while (<$in>) {
                chomp;
                my ($kind, @fields) = split /\t/;
                if ($kind eq 'sub') { $subs{ $fields[0] } = [@fields[1, 2]] }
                else { $files{ $back{ $fields[0] } // $fields[0] } = [$kind, $fields[1]] }
            }
            push @dumps, { files => \%files, subs => \%subs };
        }
        return (@dumps, [sort keys %left_out]);
    }
    die "modules kept ending the loading process: ", join(' ', sort keys %left_out), "\n";
}

# The differences between the two dumps: a file the original loads and the
# filtered one does not, or that returns another value; a sub missing on
# one side or compiled differently.
sub differences {
    my ($original, $filtered) = @_;
    my @found;
    for my $file (sort keys %{ $original->{files} }) {
        my ($status, $value) = @{ $original->{files}{$file} };
        my $other = $filtered->{files}{$file} // ['missing', ''];
        push @found, "$file: loads ($status) but filtered: $other->[0]" if $status ne $other->[0];
        push @found, "$file: returns another value" if $status eq 'ok' && $other->[0] eq 'ok' && $value ne $other->[1];
    }
    my %names = map { ($_ => 1) } keys %{ $original->{subs} }, keys %{ $filtered->{subs} };
    for my $name (sort keys %names) {
        my ($want, $got) = ($original->{subs}{$name}, $filtered->{subs}{$name});
        next if $want && $got && $want->[1] eq $got->[1];
        push @found, sprintf '%s (%s): %s', $name, ($want // $got)->[0],
            !$want ? 'only in the filtered text' : !$got ? 'missing from the filtered text' : 'other ops';
    }
    return @found;
}

# name, the module text, then patterns the filtered text must not hold
# (POD perl skips) and must hold (text perl reads).
my @CASES = (
    {   name => 'here-documents holding POD-like lines and =cut',
        text => <<'TEXT', gone => [qr/REAL POD/], kept => [qr/^=head1 NOT POD \(in a here-doc\)$/m, qr/^=pod\nraw =cut\nRAW$/m],
package HC::Heredoc;
sub text { return <<"EOC" . <<'RAW' }
intro

=head1 NOT POD (in a here-doc)

EOC
=pod
raw =cut
RAW

=head1 REAL POD

=cut

sub after { 1 }
1;
TEXT
    },
    {   name => 'an indented here-document',
        text => <<'TEXT', gone => [qr/REAL/], kept => [qr/^=head1 INSIDE$/m],
package HC::Indented;
sub text {
    return <<~EOT;
=head1 INSIDE
EOT
}
sub more { <<~EOT }
    x
    EOT

=pod

REAL

=cut

1;
TEXT
    },
    {   name => 'two here-documents opened on one line',
        text => <<'TEXT', gone => [qr/REAL/], kept => [qr/^=pod in A\nA\n=head2 in B\n=cut\nB$/m],
package HC::Two;
sub pair { my ($a, $b) = (<<A, <<"B"); return "$a$b" }
=pod in A
A
=head2 in B
=cut
B

=head1 REAL

=cut
1;
TEXT
    },
    {   name => 'q{} and qw() spanning POD-like lines',
        text => <<'TEXT', kept => [qr/^=pod\n\{nested\}\n=cut\n\}/m, qr/^=item x$/m],
package HC::Quotes;
sub text { return q{
=pod
{nested}
=cut
} . join ',', qw(
=item x
) }
1;
TEXT
    },
    {   name => 'patterns and substitutions under /x spanning POD-like lines',
        text => <<'TEXT', kept => [qr/^=item x$/m, qr/^=head1 y$/m, qr/^=head2 z$/m, qr/^=over$/m],
package HC::Patterns;
sub match { return $_[0] =~ m{
  a
=item x
  b
}x ? 1 : 0 }
sub subst { (my $s = $_[0]) =~ s{a
=head1 y
}{b
=head2 z
}gx; $s }
sub half { return $_[0] / 2 }
sub split_it { return split /,
=over
/x, $_[0] }
1;
TEXT
    },
    {   name => 'POD that perl takes in the middle of an expression, and between if and else',
        text => <<'TEXT', gone => [qr/PERL TAKES THIS/, qr/between if and else/],
package HC::Middle;
sub value {
    my $x = do {

=head1 PERL TAKES THIS FOR POD

=cut

        42 };
    if ($x) { $x++ }

=pod

between if and else

=cut

    else { $x-- }
    return $x;
}
1;
TEXT
    },
    {   name => 'a format',
        text => <<'TEXT', gone => [qr/REAL/], kept => [qr/^=head1 a picture line$/m],
package HC::Format;
our $v = 'x';
format STDOUT =
=head1 a picture line
@<<<<
$v
.
sub f { 1 }

=head1 REAL

=cut
1;
TEXT
    },
    {   name => '=cut at the start opens a block',
        text => <<'TEXT', gone => [qr/hidden/],
=cut
sub hidden { 1 }
=cut
package HC::Cut;
sub shown { 2 }
1;
TEXT
    },
    {   name => '__DATA__ with POD-like text',
        text => <<'TEXT', gone => [qr/REAL/], kept => [qr/^__DATA__\n=head1 data, not POD\n=cut\n\z/m],
package HC::Data;
sub d { 1 }

=head1 REAL

=cut

1;
__DATA__
=head1 data, not POD
=cut
TEXT
    },
    {   name => 'text after =encoding is POD up to =cut',
        text => <<'TEXT', gone => [qr/text of the POD/],
package HC::Encoding;
sub a { 1 }

=encoding utf8

sub text_of_the_POD { 1 }

=cut

sub b { 2 }
1;
TEXT
    },
    {   name => 'here-documents after a file handle',
        text => <<'TEXT', gone => [qr/REAL/], kept => [qr/^=head1 in a here-doc/m, qr/^=pod %d$/m],
package HC::Handle;
sub out { my $fh = $_[0]; print $fh <<EOT; printf $fh <<'F', 1; }
=head1 in a here-doc after a file handle
EOT
=pod %d
F

=head1 REAL

=cut
1;
TEXT
    },
    {   name => 'quote-like words as hash keys, method and sub names',
        text => <<'TEXT', gone => [qr/REAL/],
package HC::Words;
sub h { my %h = (q => 1, y => 2, s => 3); return $h{q} + $h{y} + $h{s} + ($_[0]->s // 0) }
sub s { 0 }
sub y { 0 }

=head1 REAL

=cut

sub after { $_[0] =~ tr/a-z/A-Z/r }
1;
TEXT
    },
    {   name => 'a line directive inside removed POD, and a "=cut" that ends none',
        text => <<'TEXT', gone => [qr/#line 500/, qr/no end/],
package HC::Lines;
sub a { 1 }

=pod

#line 500

=cut

sub b { 2 }

=pod

=cutting is no end

=cut2 is one
sub c { 3 }
1;
TEXT
    },
);

subtest 'made-up texts' => sub {
    my @items;
    for my $i (0 .. $#CASES) {
        my $case = $CASES[$i];
        my $item = "HC/Case$i.pm";
        my $filtered = pod_strip($case->{text}, "$work/cases/original/$item");
        spew("$work/cases/original/$item", $case->{text});
        spew("$work/cases/filtered/$item", $filtered);
        unlike $filtered, $_, "$case->{name}: POD goes ($_)" for @{ $case->{gone} // [] };
        like $filtered, $_, "$case->{name}: text stays ($_)" for @{ $case->{kept} // [] };
        push @items, $item;
    }
    my ($original, $filtered) = load_both(items => \@items, original => ["$work/cases/original"],
                                          filtered => ["$work/cases/filtered"]);
    for my $i (0 .. $#CASES) {
        my $file = "$work/cases/original/HC/Case$i.pm";
        my @subs = grep { $original->{subs}{$_}[0] eq $file } keys %{ $original->{subs} };
        is $original->{files}{"HC/Case$i.pm"}[0], 'ok', "$CASES[$i]{name}: the original compiles";
        ok @subs > 0, "$CASES[$i]{name}: and defines subs";
    }
    is_deeply [differences($original, $filtered)], [], 'the filtered texts compile to the same subs and ops';

    my $lost = "package HC::Lost;\nsub text { <<EOT }\n\n=head1 X\n\n=cut\n";
    is pod_strip($lost, 'F'), qq{#line 1 "F"\n$lost}, 'a text the lexer cannot follow (an unended here-document) stays as it is';
};

# Every .pm and .pl file under the directories of @INC, filtered into a
# directory of its own per @INC entry; a file shadowed by one of the same
# name earlier in @INC, if its text differs, is loaded by its path, in a
# second pair of processes.
subtest 'every module of this perl' => sub {
    my $inc = run_cmd(command => [$^X, '-e', 'print "$_\n" for @INC']);
    my @dirs = grep { -d } split /\n/, $inc->{out};
    my (%first, %digests, @by_name, @by_path, %left);
    my %known = map { ($_ => 1) } qw(Carp.pm File/Temp.pm Getopt/Long.pm Pod/Usage.pm Test/More.pm);
    my $command = qr/^=(?:head\d|pod|over|item|back|begin|end|for|cut)\b/m;
    for my $i (0 .. $#dirs) {
        my $dir = $dirs[$i];
        File::Find::find({ no_chdir => 1, follow_fast => 1, wanted => sub {
            return if !/\.p[lm]\z/ || !-f;
            my $path = $_;
            (my $rel = $path) =~ s{\A\Q$dir\E/}{};
            open my $in, '<:raw', $path or return;
            my $text = do { local $/; <$in> };
            my $filtered = pod_strip($text, $path);
            $left{$rel} = [$filtered =~ /$command.*/g] if $known{$rel} && !$left{$rel} && $text =~ $command;
            spew("$work/host/$i/$rel", $filtered);
            my $digest = md5_hex($text);
            if (!$first{$rel}++) { push @by_name, $rel }
            elsif (!$digests{$digest}) { push @by_path, [$path, "$work/host/$i/$rel"] }
            $digests{$digest} = 1;
        } }, "$dir/");
    }
    is_deeply \%left, { map { ($_ => []) } keys %known }, 'the POD of well-known modules goes, all of it';
    my @filtered_dirs = map {"$work/host/$_"} 0 .. $#dirs;

    my ($original, $filtered, $left_out) = load_both(items => \@by_name, filtered => \@filtered_dirs);
    my $loaded = grep { $_->[0] eq 'ok' } values %{ $original->{files} };
    note scalar(@by_name) . " modules by name, $loaded loaded, " . keys(%{ $original->{subs} })
        . " subs compared; left out as they end the process: @$left_out";
    my @found = differences($original, $filtered);
    is scalar(@found), 0, 'each module compiles to the same subs and ops' or diag join "\n", @found[0 .. ($#found > 30 ? 30 : $#found)];

    # Those shadowed: the original by its path against the filtered copy
    # (whose line directive names the original's path).
    my ($shadowed, $shadowed_filtered) = load_both(items => [map { $_->[0] } @by_path],
        filtered => \@filtered_dirs, rename => { map { @$_ } @by_path });
    @found = differences($shadowed, $shadowed_filtered);
    is scalar(@found), 0, 'so does each module shadowed by another of its name' or diag join "\n", @found;
};

done_testing;
