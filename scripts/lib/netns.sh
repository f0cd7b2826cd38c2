# shellcheck shell=bash
# Clean-up of the network namespaces that tests make. Tests name theirs
# tx_<pid>_<n> and delete them themselves; a test that crashed leaves its
# namespace behind. Only namespaces that appeared during this run and whose
# process is gone are removed, so a run next to this one keeps its own.
#
#   source scripts/lib/netns.sh
#   tx_netns_snapshot          # at the start of the run
#   ...
#   tx_netns_cleanup           # on exit

TX_NETNS_BEFORE=""

_tx_netns_names() {
  command -v ip >/dev/null 2>&1 || return 0
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^tx_[0-9]+_' || true
}

tx_netns_snapshot() {
  TX_NETNS_BEFORE=$(_tx_netns_names)
}

# tx_netns_cleanup: deletes namespaces tx_<pid>_* that did not exist at the
# snapshot and whose process <pid> no longer runs. Prints what it removed.
tx_netns_cleanup() {
  local name pid
  for name in $(_tx_netns_names); do
    if printf '%s\n' "$TX_NETNS_BEFORE" | grep -qxF "$name"; then
      continue
    fi
    pid=${name#tx_}
    pid=${pid%%_*}
    if kill -0 "$pid" 2>/dev/null; then
      continue
    fi
    if ip netns delete "$name" 2>/dev/null; then
      echo "netns: removed $name, left behind by a test that did not finish"
    fi
  done
}
