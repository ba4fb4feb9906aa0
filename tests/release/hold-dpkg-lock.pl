# Holds dpkg's locks (as apt and dpkg take them: fcntl write locks) for ARGV[0] seconds,
# saying "held" once it has them: another program installing software, for the release test.
#   perl hold-dpkg-lock.pl SECONDS
use Fcntl qw(F_SETLK F_WRLCK SEEK_SET O_RDWR O_CREAT);
$| = 1;
my @held;
for my $path ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock") {
  sysopen(my $file, $path, O_RDWR | O_CREAT, 0640) or die "open $path: $!";
  my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
  fcntl($file, F_SETLK, $lock) or die "lock $path: $!";
  push @held, $file;
}
print "held\n";
sleep $ARGV[0];
