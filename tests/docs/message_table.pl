#!/usr/bin/perl
# Every message text the tool can write must have its row in the message
# table of docs/operations.md, so that an operator who meets it finds the
# cause and what to do.
#
#   perl tests/docs/message_table.pl [ROOT]
#
# Reads the tool's sources (src/common, src/database, src/download,
# src/main, the supervisor's src/supervise, and the folders below them;
# not the tests, test helpers or the stand-in) and takes as
# message texts:
#   - every string literal holding Chinese text, except the option
#     descriptions of the usage listing (arguments of fs.<kind>Var);
#   - a literal that is the first argument of fail, error::make,
#     error::wrap, failf, invalid, transportError, errnoError or logLine, or of a
#     fmt::format directly inside one of them;
#   - a literal assigned to a constant whose name ends in Text.
# Adjacent literals are joined. Each text is cut at its placeholders ({});
# every piece that holds Chinese text or at least four letters must appear
# in the "## Messages" section of the guide. Prints each text that lacks a
# row, with where it is written, and exits 1 if there is any.
# Only perl-base is used: it is on every Debian host.
use strict;
use warnings;
use utf8;
use open qw(:std :encoding(UTF-8));

my $root = shift // '.';
my $guide = "$root/docs/operations.md";

# Texts the tool never shows a user.
my %neverShown = (
  # The help request becomes the usage listing and status 0.
  'flag: help requested' => 1,
);

my @calls = qw(fail error::make error::wrap make wrap failf invalid
  transportError errnoError logLine quillsum::logLine quillsum::error::make);
my %messageCall = map { $_ => 1 } @calls;

sub slurp {
  my ($path) = @_;
  open(my $fh, '<:encoding(UTF-8)', $path) or die "message_table: $path: $!\n";
  local $/;
  my $text = <$fh>;
  close $fh;
  return $text;
}

sub unescape {
  my ($s) = @_;
  $s =~ s/\\n/\n/g;
  $s =~ s/\\t/\t/g;
  $s =~ s/\\(.)/$1/g;
  return $s;
}

my $han = qr/\p{Han}/;

my $doc = slurp($guide);
my ($table) = $doc =~ /^## Messages\n(.*?)(?=^## )/ms;
die "message_table: no \"## Messages\" section in $guide\n" unless defined $table;

# The layer folders below a module (database/mysql, download/http) are
# read too; the throwaway server's admin client there is for tests only.
my %testOnly = ('src/database/mysql/admin_client.cc' => 1,
  'src/database/mysql/admin_client.h' => 1);
my @sources;
my @dirs = map { "src/$_" } qw(common database download main supervise);
while (defined(my $dir = shift @dirs)) {
  opendir(my $dh, "$root/$dir") or die "message_table: $dir: $!\n";
  for my $name (sort readdir $dh) {
    next if $name =~ /^\./;
    if (-d "$root/$dir/$name") {
      push @dirs, "$dir/$name";
    } elsif ($name =~ /\.(cc|h)$/ && $name !~ /_test\.cc$/ &&
      $name !~ /^test_/ && !$testOnly{"$dir/$name"}) {
      push @sources, "$dir/$name";
    }
  }
  closedir $dh;
}
die "message_table: no sources under $root/src\n" unless @sources;

my @missing;
my $texts = 0;
for my $file (sort @sources) {
  my $src = slurp("$root/$file");
  my $line = 1;
  my @stack;    # enclosing calls: [name, argument index]
  my @prev;     # the last two tokens before a literal
  my ($lit, $litLine, $litContext);
  my $flush = sub {
    return unless defined $lit;
    my $text = $lit;
    my ($ctx, $wanted) = ($litContext, 0);
    if (!grep { $_->[0] =~ /Var$/ } @{ $ctx->{stack} }) {
      $wanted = 1 if $text =~ $han;
    }
    my @s = @{ $ctx->{stack} };
    if (@s && $s[-1][1] == 0) {
      $wanted = 1 if $messageCall{ $s[-1][0] };
      $wanted = 1
        if $s[-1][0] eq 'fmt::format' && @s > 1 && $messageCall{ $s[-2][0] };
    }
    $wanted = 1 if $ctx->{assignedTo} && $ctx->{assignedTo} =~ /Text$/;
    undef $lit;
    return if !$wanted || $neverShown{$text};
    $texts++;
    for my $piece (split /\{[^{}]*\}/, $text) {
      $piece =~ s/^\s+|\s+$//g;
      next unless $piece =~ $han || ($piece =~ tr/A-Za-z//) >= 4;
      next if index($table, $piece) >= 0;
      push @missing, "$file:$litLine: \"$text\" (the piece \"$piece\" is not in the table)";
      last;
    }
  };
  pos($src) = 0;
  while (pos($src) < length $src) {
    if ($src =~ /\G(\/\/[^\n]*|\/\*.*?\*\/)/gcs) {
      $line += ($1 =~ tr/\n//);
    } elsif ($src =~ /\G"((?:[^"\\\n]|\\.)*)"/gc) {
      my $piece = unescape($1);
      if (defined $lit) {
        $lit .= $piece;
      } else {
        $lit = $piece;
        $litLine = $line;
        my $assigned = (@prev == 2 && $prev[1] eq '=') ? $prev[0] : undef;
        $litContext = { stack => [ map { [@$_] } @stack ], assignedTo => $assigned };
      }
    } elsif ($src =~ /\G\s+/gc) {
      my $ws = substr($src, $-[0], $+[0] - $-[0]);
      $line += ($ws =~ tr/\n//);
    } else {
      $flush->();
      if ($src =~ /\G'(?:[^'\\\n]|\\.)*'/gc) {
        @prev = ('', 'char');
      } elsif ($src =~ /\G([A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*)/gc) {
        push @prev, $1;
      } elsif ($src =~ /\G\(/gc) {
        my $name = (@prev && $prev[-1] =~ /^[A-Za-z_]/) ? $prev[-1] : '';
        $name =~ s/^.*\.//;
        push @stack, [ $name, 0 ];
        push @prev, '(';
      } elsif ($src =~ /\G\)/gc) {
        pop @stack;
        push @prev, ')';
      } elsif ($src =~ /\G,/gc) {
        $stack[-1][1]++ if @stack;
        push @prev, ',';
      } elsif ($src =~ /\G(.)/gcs) {
        push @prev, $1;
      }
      shift @prev while @prev > 2;
    }
  }
  $flush->();
}

die "message_table: found no message texts in the sources\n" unless $texts;
if (@missing) {
  print STDERR "message_table: these texts have no row in the message table of docs/operations.md:\n";
  print STDERR "  $_\n" for @missing;
  exit 1;
}
print STDERR "message_table: all $texts message texts have their row in docs/operations.md\n";
