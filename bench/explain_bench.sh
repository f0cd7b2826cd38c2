#!/usr/bin/env bash
# txhost explain at scale, against the one iptables-save of the tables that
# it reads: a network namespace of this run with the gateway's chains and
# N user rules in useraccess (50 000; 10 000 with --quick) with their
# users' journals and the origins of their lines, none of which matches
# the packet, so that explain walks every one. Runs the two one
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
# The user rules as logins write them: N / 100 users at 10.0.0.0 onwards,
# never the packet's source, with 100 rules each (destination network, a
# port of their own and a time window), and each user's journal listing
# them with their origins, as explain reads them at every run.
JOURNALS="$WORK/var/lib/sysrulesloader/journal"
mkdir -p "$JOURNALS"
chmod 0700 "$WORK/var/lib/sysrulesloader" "$JOURNALS"
BOOT=$(cat /proc/sys/kernel/random/boot_id)
awk -v n="$RULES" -v dir="$JOURNALS" -v boot="$BOOT" 'BEGIN {
  print "*filter"
  for (i = 0; i < n; i++) {
    u = int(i / 100)
    ip = sprintf("10.%d.%d.%d", int(u / 65536), int(u / 256) % 256, u % 256)
    port = 1000 + i % 100
    printf "-A useraccess -s %s/32 -d 93.184.216.0/24 -p tcp -m tcp --dport %d -m time --timestart 08:00 --timestop 18:00 --weekdays Mon,Tue,Wed,Thu,Fri --kerneltz -j DROP\n", ip, port
    file = dir "/user_u" u "_" ip
    if (i % 100 == 0) {
      if (i > 0) close(last)
      printf "sysrulesloader journal 2\nboot %s\nstate confirmed\nsince 0\nlayout shared\nuser u%d\naddress %s\nmac -t\n", boot, u, ip > file
      last = file
    }
    printf "line iptables -A useraccess -t filter -s %s -d 93.184.216.0/24 -p tcp --dport %d -m time --timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri -j DROP\n", ip, port > file
    printf "origin user_policy id=%d user=u%d service=web time=worktime action=DROP;service_policy vid=pt-%d srvid=1 slayer=port;port_segment pid=pt-%d;service_policy vid=ip-web srvid=1 slayer=ip;ip_segment ipid=ip-w1 ipgid=ip-web;time_segment tname=worktime\n", u, u, i % 100, i % 100 > file
  }
  print "COMMIT"
}' >"$WORK/rules"
chmod 0600 "$JOURNALS"/*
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
# The journals are read: a packet of the first user meets its rule and the
# rule's policy rows.
ip netns exec "$NS" env TARVEX_ROOT="$WORK" "$TXHOST" explain \
  --from 10.0.0.0 --to 93.184.216.34 --dport 1000 --in eth0 --out eth1 \
  --at '2026-12-28 10:30' >"$WORK/own" || true
grep -q '^rows:       user_policy id=0 user=u0' "$WORK/own" || {
  echo "explain did not find the rule's origin in its journal:" >&2
  cat "$WORK/own" >&2
  exit 1
}
save=$(median <"$WORK/save")
explain=$(median <"$WORK/explain")
awk -v s="$save" -v e="$explain" -v n="$RULES" 'BEGIN {
  ratio = e / (s > 0 ? s : 1)
  printf "row|explain|explain at %d installed rules (median of 5)|%d ms|iptables-save %d ms|%.2fx|<= 1.5x|%s\n",
    n, e, s, ratio, (ratio <= 1.5 ? "met" : "missed")
}'
