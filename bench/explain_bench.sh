#!/usr/bin/env bash
# txhost explain at scale, against the one iptables-save of the tables that
# it reads: a network namespace of this run with the gateway's chains and
# N user rules in useraccess (50 000; 10 000 with --quick), none of which
# matches the packet, so that explain walks every one. Runs the two one
# after the other, five times, and prints the medians as a table row
# (scripts/bench collects it).
#
#   bench/explain_bench.sh TXHOST CHAINS_RULES [--quick]
#
# Needs root. The namespace is deleted on every exit; nothing else is
# touched.
set -euo pipefail

TXHOST=$1
CHAINS=$2
RULES=50000
[ "${3:-}" = "--quick" ] && RULES=10000
RUNS=5
NS="tx_$$_explain"
WORK=$(mktemp -d /tmp/tx_explain_bench.XXXXXX)
cleanup() {
  ip netns delete "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" iptables-restore <"$CHAINS"
# The user rules as a login writes them: source, destination network, port
# and a time window; sources 10.0.0.0 onwards, never the packet's.
awk -v n="$RULES" 'BEGIN {
  print "*filter"
  for (i = 0; i < n; i++)
    printf "-A useraccess -s 10.%d.%d.%d/32 -d 93.184.216.0/24 -p tcp -m tcp --dport 80 -m time --timestart 08:00 --timestop 18:00 --weekdays Mon,Tue,Wed,Thu,Fri --kerneltz -j DROP\n",
      int(i / 65536), int(i / 256) % 256, i % 256
  print "COMMIT"
}' >"$WORK/rules"
ip netns exec "$NS" iptables-restore --noflush <"$WORK/rules"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$WORK/save" >"$WORK/explain"
for _ in $(seq "$RUNS"); do
  t0=$(now_ms)
  ip netns exec "$NS" iptables-save >/dev/null
  t1=$(now_ms)
  ip netns exec "$NS" env TARVEX_ROOT="$WORK" "$TXHOST" explain \
    --from 192.168.1.10 --to 93.184.216.34 --dport 80 --in eth0 --out eth1 \
    >"$WORK/out"
  t2=$(now_ms)
  echo $((t1 - t0)) >>"$WORK/save"
  echo $((t2 - t1)) >>"$WORK/explain"
done
grep -q '^verdict:    ACCEPT' "$WORK/out" || {
  echo "explain gave no verdict:" >&2
  cat "$WORK/out" >&2
  exit 1
}
save=$(median <"$WORK/save")
explain=$(median <"$WORK/explain")
awk -v s="$save" -v e="$explain" -v n="$RULES" 'BEGIN {
  ratio = e / (s > 0 ? s : 1)
  printf "row|explain|explain at %d installed rules (median of 5)|%d ms|iptables-save %d ms|%.2fx|<= 1.5x|%s\n",
    n, e, s, ratio, (ratio <= 1.5 ? "met" : "missed")
}'
