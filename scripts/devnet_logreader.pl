# The reader of a developer node's output for scripts/devnet.sh: appends
# what it reads on standard input to the log file line by line, each line
# written as it comes, and rotates the file between lines once it holds
# MAX bytes or more: LOG.1 .. LOG.(KEEP-1) move up by one (the oldest, LOG.KEEP,
# is replaced), LOG becomes LOG.1 (removed when KEEP is 0), and a new LOG
# goes on. A line takes time linear in its length, however long it is.
# Usage: perl scripts/devnet_logreader.pl LOG MAX KEEP
use strict;
use warnings;

my ($log, $max, $keep) = @ARGV;
die "usage: devnet_logreader.pl LOG MAX KEEP\n" unless defined $keep && $max =~ /^[0-9]+$/ && $keep =~ /^[0-9]+$/;
my $n = -s $log || 0;
my $out;

sub reopen {
  open($out, ">>", $log) or die "devnet: cannot write $log: $!\n";
  binmode($out);
  $out->autoflush(1);
}

reopen();
binmode(STDIN);
while (defined(my $line = <STDIN>)) {
  print $out $line;
  $n += length($line);
  next if $n < $max;
  close($out);
  rename("$log." . ($_ - 1), "$log.$_") for reverse 2 .. $keep;
  if ($keep > 0) { rename($log, "$log.1") } else { unlink($log) }
  $n = 0;
  reopen();
}
