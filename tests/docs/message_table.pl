#!/usr/bin/perl
# Every message text the tool can write has its one row in the message
# table of docs/operations.md, so that an operator who meets it finds the
# cause and what to do; and every row is a text some code still writes.
#
#   perl tests/docs/message_table.pl [ROOT]
#
# Reads the sources of the tool and the supervisor: every folder under src/
# and below, but the test helpers (src/testing) and the stand-in
# (src/stand_in), and not the tests. Adjacent literals are
# joined; {} in a text is a value filled in when it is written.
#
# A message text is a literal that is the first argument of a message call
# (fail, error::make, error::wrap, failf, invalid, transportError,
# errnoError, logLine, note), or of a fmt::format directly inside one, or a
# literal assigned to a constant whose name ends in Text. Each must be the
# whole of a text the guide gives in the first column of a row of its
# "## Messages" section (a `quoted` span), where a {} stands for any value
# or for the guide's name of it (N, NAME, "…"): a piece of a text does not
# pass. A text may follow the texts that wrap it ("连接 MySQL: ", "Post
# "URL": "): a wrapping text is the first argument of error::wrap or
# errnoError, or a text that ends in ": {}" or ": ". Within one table a
# text without a value matches one row only; a text with a value may have a
# row for each value the guide explains (HTTP 401, HTTP 404).
#
# Any other literal holding Chinese text (the supervisor's exit statuses,
# the breaker's kinds), except the option descriptions of the usage listing
# (arguments of fs.<kind>Var) and the texts the supervisor looks for in the
# tool's lines, must be in a quoted span of the section, any column.
#
# Every row must be written by some code: one of its texts matches a
# message text, or it is in %outside below (a text another program writes
# that the tool passes on). Prints each text without its row, each text
# with two rows, each row no code writes, and exits 1 if there is any.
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
  # The settings check replaces it with its own text about mysql_url.
  'address {}: {}' => 1,
);

# Rows for texts that the server or a library writes and the tool passes on
# after its own prefix; no literal of the tool holds them.
my %outside = map { $_ => 1 } (
  'Lost connection …',
  'MySQL server has gone away',
);

my @calls = qw(fail error::make error::wrap make wrap failf invalid
  transportError errnoError logLine quillsum::logLine quillsum::error::make
  note logLineTo);
my %messageCall = map { $_ => 1 } @calls;
my %wrapCall = map { $_ => 1 } qw(error::wrap wrap errnoError);
# Calls that read the tool's lines: their literals are looked for, not
# written.
my %readCall = map { $_ => 1 } qw(consume starts_with ends_with find
  contains containsAny rfind);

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

# --- the guide's rows ---
my $doc = slurp($guide);
my ($table) = $doc =~ /^## Messages\n(.*?)(?=^## )/ms;
die "message_table: no \"## Messages\" section in $guide\n" unless defined $table;
my ($tableStart) = do {
  my $before = substr($doc, 0, index($doc, "## Messages\n"));
  (($before =~ tr/\n//) + 1);
};

my @rows;       # { line, section, spans => [...], cell }
my @allSpans;   # every quoted span of the section, any column
{
  my $section = 'lines';
  my $n = $tableStart;
  my @lines = split /\n/, $table;
  for my $i (0 .. $#lines) {
    my $l = $lines[$i];
    $n++;
    push @allSpans, $1 while $l =~ /`([^`]+)`/g;
    if ($l =~ /^### (.*)/) {
      $section = $1;
      next;
    }
    next unless $l =~ /^\|/;
    next if $l =~ /^\|\s*-/;
    next if $i < $#lines && $lines[$i + 1] =~ /^\|\s*-/;    # a header
    my ($cell) = $l =~ /^\|\s*(.*?)\s+\|\s/;
    next unless defined $cell && $cell =~ /`/;
    # The first column gives the texts; the others may list the causes that
    # follow one of them.
    my @spans = $l =~ /`([^`]+)`/g;
    my @own = $cell =~ /`([^`]+)`/g;
    push @rows, { line => $n, section => $section, spans => \@spans,
      own => \@own, cell => $cell, hits => 0 };
  }
}
die "message_table: no rows in the message table of $guide\n" unless @rows;

# --- the sources' texts ---
# The layer folders below a module (database/mysql, download/http) are
# read too; the throwaway server's admin client there is for tests only.
my %testOnly = ('src/database/mysql/admin_client.cc' => 1,
  'src/database/mysql/admin_client.h' => 1);
my @sources;
# Folders of programs that are not the tool or its supervisor.
my %notTool = map { $_ => 1 } qw(src/testing src/stand_in);
my @dirs;
{
  opendir(my $dh, "$root/src") or die "message_table: src: $!\n";
  @dirs = grep { -d "$root/$_" && !$notTool{$_} }
    map { "src/$_" } grep { !/^\./ } sort readdir $dh;
  closedir $dh;
}
while (defined(my $dir = shift @dirs)) {
  opendir(my $dh, "$root/$dir") or die "message_table: $dir: $!\n";
  for my $name (sort readdir $dh) {
    next if $name =~ /^\./;
    if (-d "$root/$dir/$name") {
      push @dirs, "$dir/$name";
    } elsif ($name =~ /\.(cc|h|cpp|hpp|cxx|hh)$/ &&
      $name !~ /_test\.(cc|cpp|cxx)$/ && $name !~ /^test_/ &&
      !$testOnly{"$dir/$name"}) {
      push @sources, "$dir/$name";
    }
  }
  closedir $dh;
}
die "message_table: no sources under $root/src\n" unless @sources;

my @texts;    # { text, where, wrap, loose }
for my $file (sort @sources) {
  my $src = slurp("$root/$file");
  my $line = 1;
  my @stack;    # enclosing calls: [name, argument index]
  my @prev;     # the last two tokens before a literal
  my ($lit, $litLine, $litContext);
  my $flush = sub {
    return unless defined $lit;
    my $text = $lit;
    my $ctx = $litContext;
    undef $lit;
    return if $neverShown{$text};
    my @s = @{ $ctx->{stack} };
    my ($whole, $wrap) = (0, 0);
    if (@s && $s[-1][1] == 0) {
      if ($messageCall{ $s[-1][0] }) {
        $whole = 1;
        $wrap = 1 if $wrapCall{ $s[-1][0] };
      }
      $whole = 1
        if $s[-1][0] eq 'fmt::format' && @s > 1 && $messageCall{ $s[-2][0] };
    }
    $whole = 1 if $ctx->{assignedTo} && $ctx->{assignedTo} =~ /Text$/;
    my $loose = !$whole && $text =~ $han &&
      !grep { $_->[0] =~ /Var$/ || $readCall{ $_->[0] } } @s;
    return unless $whole || $loose;
    push @texts, { text => $text, where => "$file:$litLine", wrap => $wrap,
      loose => $loose };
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
die "message_table: found no message texts in the sources\n" unless @texts;

# A text as a pattern: its fixed pieces as they are, each {} any value.
sub pattern {
  my ($text) = @_;
  return join '(.+?)', map { quotemeta } split /\{[^{}]*\}/, $text, -1;
}
# Too little of its own to be looked up: a text that is only values and
# punctuation ("{}: {}") is a join of other texts.
sub meaningful {
  my ($text) = @_;
  my $fixed = join '', split /\{[^{}]*\}/, $text;
  return $fixed =~ $han || ($fixed =~ tr/A-Za-z//) >= 4;
}

# The texts that wrap a cause: what comes before it.
my @prefixes;
for my $t (@texts) {
  next if $t->{loose} || !meaningful($t->{text});
  my $p = $t->{text};
  if ($t->{wrap}) {
    push @prefixes, pattern($p) . ': ';
  } elsif ($p =~ s/:\s*(\{\})?\s*$//) {
    push @prefixes, pattern($p) . ': ';
    $t->{opensTo} = 1;    # the cause follows
  }
}
# A value before a colon ("{}: {}" joins a name and its cause) is the
# guide's name for it: ENDPOINT, P.
push @prefixes, '[A-Z][A-Z_.]*: ';
my $prefix = '(?:' . join('|', @prefixes) . ')*';
# What a text may match: a span as a whole, or one that ends in "…" by
# its beginning up to one of the text's values.
sub matches {
  my ($re, $cuts, $span) = @_;
  return 1 if $span =~ $re;
  return 0 unless $span =~ /^(.*?)\s*…$/s;
  my $head = $1;
  return scalar grep { $head =~ $_ } @$cuts;
}
sub cuts {
  my ($body) = @_;
  my @pieces = split /\{[^{}]*\}/, $body, -1;
  my @out;
  for my $i (1 .. $#pieces) {
    my $t = join '{}', @pieces[0 .. $i - 1];
    $t =~ s/\s+$//;
    next unless meaningful($t);
    push @out, qr/^$prefix${\ pattern($t)}$/s;
  }
  return \@out;
}

my @problems;
my %seenText;
my $checked = 0;
for my $t (@texts) {
  my $text = $t->{text};
  next unless meaningful($text);
  next if $seenText{$text}++;    # one verdict per text
  $checked++;
  my $body = $text;
  my $re;
  my $open = $t->{wrap} || $t->{opensTo};
  if ($open) {
    $body =~ s/:\s*(\{\})?\s*$//;
    $re = qr/^$prefix${\ pattern($body)}: .+$/s;
  } else {
    # Any text may be followed by its cause.
    $re = qr/^$prefix${\ pattern($body)}(?:: .+)?$/s;
  }
  my $cuts = cuts($body);
  my %bySection;
  my $found = 0;    # rows that this text matches
  for my $r (@rows) {
    next unless grep { matches($re, $cuts, $_) } @{ $r->{spans} };
    $r->{hits}++;
    $found++;
    push @{ $bySection{ $r->{section} } }, $r
      if grep { matches($re, $cuts, $_) } @{ $r->{own} };
  }
  if ($t->{loose} && !$found) {
    my @pieces = grep { meaningful($_) } map { s/^\s+|\s+$//gr }
      split /\{[^{}]*\}/, $text;
    for my $piece (@pieces) {
      next if grep { index($_, $piece) >= 0 } @allSpans;
      push @problems, "$t->{where}: \"$text\" is in no quoted text of the message table";
      last;
    }
    next;
  }
  next if $t->{loose};
  if (!$found) {
    push @problems, "$t->{where}: \"$text\" has no row of its own in the message table";
    next;
  }
  # A text with a value, or one that a cause follows, may have a row for
  # each value or cause the guide explains.
  next if $open || $text =~ /\{[^{}]*\}/;
  for my $section (sort keys %bySection) {
    my @in = @{ $bySection{$section} };
    next if @in < 2;
    push @problems, "$t->{where}: \"$text\" has " . scalar(@in) .
      " rows in one table (docs/operations.md lines " .
      join(', ', map { $_->{line} } @in) . ")";
  }
}

for my $r (@rows) {
  next if $r->{hits};
  next if grep { $outside{$_} } @{ $r->{spans} };
  push @problems, "docs/operations.md:$r->{line}: no code writes the row \"$r->{cell}\"";
}

if (@problems) {
  print STDERR "message_table: the message table of docs/operations.md and the code disagree:\n";
  print STDERR "  $_\n" for @problems;
  exit 1;
}
print STDERR "message_table: each of the $checked message texts has its row in docs/operations.md, and code writes each of its " . scalar(@rows) . " rows\n";
