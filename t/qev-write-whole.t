#!/usr/bin/perl
# QEV::write_whole: a file appears under its name only complete, with its
# mode; a failure leaves what was there and nothing else, and says why in $!.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/lib";
use Errno ();
use Test::More;
use QevlTest qw(scratch write_file read_file entries);
use QEV ();

my @cases = (
    { name => 'bytes into a new file', content => "new\0bytes", mode => 0751,
      ok => 1, file => "new\0bytes", perm => 0751 },
    { name => 'over an existing file', before => 'old', content => 'new', ok => 1, file => 'new', perm => 0600 },
    { name => 'code that writes through the handle', content => sub { print { $_[0] } 'by handle' },
      ok => 1, file => 'by handle', perm => 0600 },
    { name => 'code that writes the temporary file by its name',
      content => sub { close $_[0]; write_file($_[1], 'by name') }, mode => 0644,
      ok => 1, file => 'by name', perm => 0644 },
    { name => 'code that fails', before => 'old',
      content => sub { print { $_[0] } 'half'; $! = Errno::ENOSPC(); 0 },
      errno => Errno::ENOSPC(), file => 'old' },
    { name => 'a directory that is not there', path => 'missing/out', content => 'x',
      errno => Errno::ENOENT() },
    { name => 'a directory where the file should go', path => 'taken', content => 'x',
      errno => Errno::EISDIR(), setup => sub { mkdir "$_[0]/taken" or die } },
);

for my $case (@cases) {
    my $dir = scratch();
    my $path = "$dir/" . ($case->{path} // 'out');
    write_file($path, $case->{before}) if defined $case->{before};
    $case->{setup}->($dir) if $case->{setup};
    my $before = entries($dir);
    $! = 0;
    my $result = QEV::write_whole($path, $case->{content}, $case->{mode});
    my $errno = $! + 0;
    if ($case->{ok}) {
        is $result, $path, "$case->{name}: the path returned";
        is_deeply [read_file($path), (stat $path)[2] & 07777], [$case->{file}, $case->{perm}],
            '... the file whole, with its mode';
        is entries($dir), 'out', '... and nothing else';
    } else {
        ok !$result, "$case->{name}: nothing returned";
        is $errno, $case->{errno}, '... $! says why';
        is entries($dir), $before, '... nothing left behind';
        is read_file($path), $case->{file}, '... the file as it was' if defined $case->{file};
    }
}

done_testing;
