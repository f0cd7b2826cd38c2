#!/usr/bin/env bash
# Runs scripts/demo on this build, so the demo keeps working: it must end
# with the chains back to their starting state. Needs root for its namespace;
# without root it is skipped (exit 77) unless TX_REQUIRE_NETNS=1.
set -uo pipefail
source_dir=$1
build_dir=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: scripts/demo needs root for its network namespace"
  [ "${TX_REQUIRE_NETNS:-}" = "1" ] && exit 1
  exit 77
fi
out=$(TX_DEMO_BUILD_DIR="$build_dir" bash "$source_dir/scripts/demo" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "scripts/demo exited $status"; exit 1; }
grep -q "check: the gateway's chains are back to their starting state" <<<"$out" ||
  { echo "the demo's final check is missing"; exit 1; }
for chain in useraccess fwdpolicy proxyinput authmangle qosup qosdn; do
  grep -q -- "-A $chain " <<<"$out" || { echo "the demo showed no rule in $chain"; exit 1; }
done
grep -q 'reply: Load User Rules\.' <<<"$out" || { echo "no successful login shown"; exit 1; }
# The two explains: alice's web request dropped by her rule, her mail
# accepted by hers, with the policy rows of her rule.
grep -q 'verdict:    DROP' <<<"$out" && grep -q 'verdict:    ACCEPT' <<<"$out" &&
  grep -q 'origin:     user alice at 192.168.1.10 (journal /var/lib/sysrulesloader/journal/user_alice_192.168.1.10)' <<<"$out" &&
  grep -q 'rows:       user_policy id=1 user=alice service=web time=worktime action=DROP' <<<"$out" &&
  grep -q 'rows:       time_segment tname=worktime' <<<"$out" ||
  { echo "the demo's explains are missing or wrong"; exit 1; }
exit 0
