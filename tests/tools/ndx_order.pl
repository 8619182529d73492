#!/usr/bin/perl
# Reads an index file with Perl's XBase module, an implementation other than
# the engine's, so tests can compare orders:
#
#   ndx_order.pl TABLE.dbf INDEX --tags        one line: TAGS name name ...
#   ndx_order.pl TABLE.dbf INDEX [TAG [TYPE]]  the 0-based record numbers of
#                                              the live records, in index order
#
# TYPE (char, num, date) tells XBase the key type of a CDX tag whose key is
# an expression rather than a field name.
use strict;
use warnings;
use XBase;
use XBase::Index;

my ($dbf, $idx, $tag, $type) = @ARGV;
die "usage: $0 table.dbf index [tag [type] | --tags]\n" unless defined $idx;
my $t = XBase->new(name => $dbf) or die XBase->errstr;

if (defined $tag && $tag eq '--tags') {
    # the type only keeps XBase from looking up the first tag's key field
    my $i = XBase::Index->new($idx, dbf => $t, type => 'char') or die XBase::Index->errstr;
    print "TAGS ", join(' ', $i->tags), "\n";
    exit 0;
}

my $which = $idx;
if (defined $tag) {
    $which = [$idx, $tag];
    push @$which, $type if defined $type;
}
my $c = $t->prepare_select_with_index($which) or die $t->errstr;
while (my @d = $c->fetch) {
    print $c->last_fetched, "\n";
}
