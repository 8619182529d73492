#!/usr/bin/perl
# Dumps a .DBF table as plain lines, read by an implementation other than the
# engine's, so tests can check what the engine wrote:
#
#   VERSION <hex>
#   COUNT <records>
#   FIELD <name> <type> <length> <decimals>      (one per field)
#   REC <n> <0|1 deleted> <value>\t<value>...   (one per record)
#
# Values are the reader's own: numbers as Perl prints them, dates YYYYMMDD,
# logicals 1/0, VFP date-times as Unix seconds, memos as their bytes. Bytes
# outside printable ASCII (and \ and tab) are written as \xHH; a null value
# is \N.
#
# dBase III/IV and FoxPro tables go through Perl's XBase module. XBase cannot
# read the dBase 7 layout (48-byte field descriptors), so those tables are
# decoded here, independently of the engine, from the published layout.
use strict;
use warnings;

my $file = shift or die "usage: $0 table.dbf\n";

sub esc {
    my ($v) = @_;
    return "\\N" unless defined $v;
    $v =~ s/([^\x20-\x5b\x5d-\x7e])/sprintf("\\x%02X", ord($1))/ge;
    return $v;
}

open(my $fh, '<:raw', $file) or die "cannot open $file: $!\n";
my $head;
read($fh, $head, 32) == 32 or die "short header\n";
my $version = ord(substr($head, 0, 1));

if (($version & 7) == 4) {
    dump_dbase7($fh, $head);
} else {
    close $fh;
    dump_xbase();
}
exit 0;

sub dump_xbase {
    require XBase;
    my $t = XBase->new(name => $file) or die XBase->errstr;
    my @names = $t->field_names;
    my @types = $t->field_types;
    my @lengths = $t->field_lengths;
    my @decimals = $t->field_decimals;
    printf "VERSION %02x\n", $t->version;
    printf "COUNT %d\n", $t->last_record + 1;
    my @shown;
    for my $i (0 .. $#names) {
        next if $types[$i] eq '0';
        push @shown, $i;
        print "FIELD $names[$i] $types[$i] $lengths[$i] $decimals[$i]\n";
    }
    for my $n (0 .. $t->last_record) {
        my ($deleted, @values) = $t->get_record($n);
        my @out;
        for my $i (@shown) {
            my $v = $values[$i];
            my $type = $types[$i];
            if (defined $v && $type eq 'C') {
                $v =~ s/[ \0]+$//;
            } elsif (defined $v && $type eq 'I' && $v >= 2**31) {
                $v -= 2**32;   # XBase reads I unsigned
            }
            push @out, esc($v);
        }
        print "REC $n ", ($deleted ? 1 : 0), " ", join("\t", @out), "\n";
    }
}

sub dump_dbase7 {
    my ($fh, $head) = @_;
    my ($count, $hlen, $rlen) = unpack('x4 V v v', $head);
    seek($fh, 68, 0);
    my (@f, $off);
    $off = 1;
    while (1) {
        my $c;
        read($fh, $c, 1) == 1 or die "unterminated field list\n";
        last if $c eq "\x0d";
        my $rest;
        read($fh, $rest, 47) == 47 or die "short field descriptor\n";
        my $d = $c . $rest;
        my ($name, $type, $len, $dec) = unpack('Z32 a1 C C', $d);
        push @f, { name => $name, type => $type, len => $len, dec => $dec, off => $off };
        $off += $len;
    }
    die "record length $rlen but fields add up to $off\n" if $off != $rlen;
    my $memo;
    if (grep { $_->{type} =~ /^[MBG]$/ } @f) {
        my @cands = map { (my $m = $file) =~ s/\.dbf$/.$_/i; $m } qw(dbt DBT Dbt);
        for my $cand (@cands) {
            if (open(my $mh, '<:raw', $cand)) { $memo = $mh; last; }
        }
    }
    my $bs = 512;
    if ($memo) {
        my $mh;
        seek($memo, 20, 0);
        read($memo, $mh, 2);
        $bs = unpack('v', $mh) || 512;
    }
    printf "VERSION %02x\n", $version;
    print "COUNT $count\n";
    print "FIELD $_->{name} $_->{type} $_->{len} $_->{dec}\n" for @f;
    for my $n (0 .. $count - 1) {
        my $rec;
        seek($fh, $hlen + $n * $rlen, 0);
        read($fh, $rec, $rlen) == $rlen or die "short record $n\n";
        my @out;
        for my $fd (@f) {
            my $raw = substr($rec, $fd->{off}, $fd->{len});
            my $t = $fd->{type};
            my $v;
            if ($t eq 'C') {
                ($v = $raw) =~ s/[ \0]+$//;
            } elsif ($t eq 'N' || $t eq 'F') {
                $v = $raw =~ /\d/ ? $raw + 0 : undef;
            } elsif ($t eq 'D') {
                $v = $raw =~ /\d/ ? $raw + 0 : undef;
            } elsif ($t eq 'L') {
                $v = $raw =~ /^[TtYy]/ ? 1 : $raw =~ /^[FfNn]/ ? 0 : undef;
            } elsif ($t eq 'I' || $t eq '+') {
                if ($raw ne "\0" x 4) {
                    my $u = unpack('N', $raw) ^ 0x80000000;
                    $v = $u >= 2**31 ? $u - 2**32 : $u;
                }
            } elsif ($t eq 'O') {
                if ($raw ne "\0" x 8) {
                    my @b = unpack('C8', $raw);
                    if ($b[0] & 0x80) { $b[0] &= 0x7f; } else { @b = map { ~$_ & 0xff } @b; }
                    $v = unpack('d>', pack('C8', @b));
                }
            } elsif ($t eq '@') {
                if ($raw ne "\0" x 8) {
                    # milliseconds since 0001-01-01 counted as day 1; as Unix seconds
                    $v = (unpack('d>', $raw) - 62135683200000) / 1000;
                }
            } elsif ($t =~ /^[MBG]$/) {
                my $ptr = $raw =~ /(\d+)/ ? $1 : 0;
                if ($ptr && $memo) {
                    my $bh;
                    seek($memo, $ptr * $bs, 0);
                    read($memo, $bh, 8);
                    my ($sig, $len) = unpack('a4 V', $bh);
                    if ($sig eq "\xff\xff\x08\x00") { read($memo, $v, $len - 8); }
                }
            } else {
                $v = $raw;
            }
            push @out, esc($v);
        }
        print "REC $n ", (substr($rec, 0, 1) eq '*' ? 1 : 0), " ", join("\t", @out), "\n";
    }
}
