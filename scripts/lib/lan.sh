# shellcheck shell=bash
# A policy database at LAN distance for the benchmarks: a MariaDB server in
# a network namespace of its own, reached over TCP from a second namespace
# through a link that delays every frame by a fixed time in each direction.
# Real gateways keep their policy on another host; this puts a round trip
# behind every statement and connection, as there.
#
#   source scripts/lib/mariadb.sh scripts/lib/lan.sh
#   tx_lan_start DIR 0.5     # DIR empty; the delay each way in ms
#   ...                      # exports TX_LAN_* (below)
#   tx_lan_stop              # stops everything and deletes the namespaces
#
# The link is made of parts this kernel has (it has no netem): three
# namespaces of this run, tx_<pid>_lansrv (the server), tx_<pid>_lancli
# (the client: the benchmark enters it and applies its rules there) and
# tx_<pid>_lanwire (the wire). In the wire namespace two tap devices, each
# on a bridge with a veth link to one of the two others; a user-space switch
# (vde_switch, as a hub) holds one tap, and a user-space wire with a delay
# (wirefilter) joins the switch to the other tap. Frames from the client
# cross veth, bridge, tap, wire (delayed), switch, tap, bridge, veth; the
# answers the same way back. The addresses are from the benchmarking range
# 198.18.0.0/15, on links of this run only; nothing leaves the namespaces,
# and the machine's own interfaces and tables are not touched.
#
# Exports: TX_LAN_NETNS (the client namespace), TX_LAN_ADDRESS and
# TX_LAN_PORT (the server as the client reaches it), TX_LAN_SOCKET (the
# server's socket, for setting up databases without the delay), TX_LAN_USER
# and TX_LAN_PASSWORD_FILE (an account that may log in from the client's
# address only, with a password made for this run, in a file of mode 0600).

TX_LAN_DIR=""
TX_LAN_PREFIX=""

_tx_lan_ns() { ip netns exec "$TX_LAN_PREFIX$1" "${@:2}"; }

# tx_lan_start DIR DELAY_MS: builds the link and starts the server; prints
# the server's log and returns 1 on failure (tx_lan_stop cleans up either
# way).
tx_lan_start() {
  local dir=$1 delay=$2
  local server install client
  server=$(_tx_find mariadbd mysqld) || {
    echo "error: mariadbd not found (package mariadb-server)" >&2
    return 1
  }
  install=$(_tx_find mariadb-install-db mysql_install_db) || return 1
  client=$(_tx_find mariadb mysql) || return 1
  for tool in vde_switch wirefilter; do
    command -v "$tool" >/dev/null 2>&1 || {
      echo "error: $tool not found (packages vde-switch, vde-wirefilter)" >&2
      return 1
    }
  done
  TX_LAN_DIR=$dir
  TX_LAN_PREFIX="tx_$$_lan"
  local srv=${TX_LAN_PREFIX}srv cli=${TX_LAN_PREFIX}cli wire=${TX_LAN_PREFIX}wire
  ip netns add "$srv" && ip netns add "$cli" && ip netns add "$wire" || return 1

  # Wire namespace: bridge A (tap A, the server's veth), bridge B (tap B,
  # the client's veth).
  _tx_lan_ns wire ip link set lo up &&
    _tx_lan_ns wire ip tuntap add dev txtapa mode tap &&
    _tx_lan_ns wire ip tuntap add dev txtapb mode tap &&
    _tx_lan_ns wire ip link add txbra type bridge &&
    _tx_lan_ns wire ip link add txbrb type bridge &&
    _tx_lan_ns wire ip link add txsrv type veth peer name eth0 netns "$srv" &&
    _tx_lan_ns wire ip link add txcli type veth peer name eth0 netns "$cli" &&
    _tx_lan_ns wire ip link set txtapa master txbra &&
    _tx_lan_ns wire ip link set txsrv master txbra &&
    _tx_lan_ns wire ip link set txtapb master txbrb &&
    _tx_lan_ns wire ip link set txcli master txbrb || return 1
  local link
  for link in txtapa txtapb txbra txbrb txsrv txcli; do
    _tx_lan_ns wire ip link set "$link" up || return 1
  done
  _tx_lan_ns srv ip link set lo up &&
    _tx_lan_ns srv ip addr add 198.18.0.1/24 dev eth0 &&
    _tx_lan_ns srv ip link set eth0 up &&
    _tx_lan_ns cli ip link set lo up &&
    _tx_lan_ns cli ip addr add 198.18.0.2/24 dev eth0 &&
    _tx_lan_ns cli ip link set eth0 up || return 1
  # Static neighbour entries: no address resolution crosses the wire.
  local srv_mac cli_mac
  srv_mac=$(_tx_lan_ns srv cat /sys/class/net/eth0/address)
  cli_mac=$(_tx_lan_ns cli cat /sys/class/net/eth0/address)
  _tx_lan_ns srv ip neigh replace 198.18.0.2 lladdr "$cli_mac" dev eth0 \
    nud permanent &&
    _tx_lan_ns cli ip neigh replace 198.18.0.1 lladdr "$srv_mac" dev eth0 \
      nud permanent || return 1

  # The switch on tap A, and the delaying wire from the switch to tap B.
  # The wire reads commands on its standard input: an endless `sleep`
  # keeps that open. Each runs in a session of its own, whose id is kept
  # so that tx_lan_stop ends exactly these processes.
  mkdir -p "$dir/switch"
  _tx_lan_ns wire vde_switch --daemon --hub --tap txtapa --sock "$dir/switch" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1 || {
    echo "error: vde_switch did not start; its log:" >&2
    cat "$dir/switch.log" >&2
    return 1
  }
  # shellcheck disable=SC2016  # expanded by the inner shell
  _tx_lan_ns wire setsid -f sh -c 'echo $$ >"$1/wire.pid"; sleep infinity |
    wirefilter -v "$1/switch:tap://txtapb" -d "$2"' sh "$dir" "$delay" \
    </dev/null >"$dir/wire.log" 2>&1

  # The server, listening on the server namespace's address only.
  mkdir -p "$dir/data"
  "$install" --no-defaults --auth-root-authentication-method=normal \
    --user=root --skip-test-db --datadir="$dir/data" >"$dir/install.log" 2>&1 || {
    echo "error: mariadb-install-db failed; its output:" >&2
    cat "$dir/install.log" >&2
    return 1
  }
  _tx_lan_ns srv "$server" --no-defaults --user=root --datadir="$dir/data" \
    --socket="$dir/mysql.sock" --bind-address=198.18.0.1 --port=3306 \
    --skip-name-resolve --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/err.log" --character-set-server=utf8mb4 \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
    --skip-log-bin </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"
  local waited=0
  until "$client" --no-defaults --socket="$dir/mysql.sock" -uroot \
    -e 'SELECT 1' >/dev/null 2>&1; do
    if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || [ "$waited" -ge 600 ]; then
      echo "error: the LAN MariaDB server did not start; its log:" >&2
      cat "$dir/err.log" >&2 || true
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done

  # An account for the client's address only, with a password of this run.
  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s' "$password" >"$dir/password")
  "$client" --no-defaults --socket="$dir/mysql.sock" -uroot <<EOF || return 1
CREATE USER 'txbench'@'198.18.0.2' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'txbench'@'198.18.0.2';
EOF
  # The link must carry the client's TCP connection before anyone relies
  # on it.
  MYSQL_PWD=$password _tx_lan_ns cli "$client" --no-defaults \
    --host=198.18.0.1 --port=3306 -utxbench --connect-timeout=5 \
    -e 'SELECT 1' >/dev/null 2>&1 || {
    echo "error: the client namespace cannot reach the server over the" \
      "delayed link; the wire's log:" >&2
    cat "$dir/wire.log" "$dir/switch.log" >&2 || true
    return 1
  }
  export TX_LAN_NETNS=$cli TX_LAN_ADDRESS=198.18.0.1 TX_LAN_PORT=3306
  export TX_LAN_SOCKET="$dir/mysql.sock" TX_LAN_USER=txbench
  export TX_LAN_PASSWORD_FILE="$dir/password"
}

# _tx_lan_end PIDFILE [GROUP]: ends the process (or process group) whose id
# PIDFILE holds, politely and then by force.
_tx_lan_end() {
  local file=$1 group=${2:-} pid target
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  [ -n "$pid" ] || return 0
  target=$pid
  [ -n "$group" ] && target=-$pid
  kill -TERM -- "$target" 2>/dev/null || return 0
  local waited=0
  while kill -0 -- "$target" 2>/dev/null && [ "$waited" -lt 200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL -- "$target" 2>/dev/null || true
}

# tx_lan_stop: ends the server, the wire and the switch, deletes the three
# namespaces and DIR. Safe to call twice and after a failed start.
tx_lan_stop() {
  local dir=$TX_LAN_DIR
  [ -n "$dir" ] || return 0
  TX_LAN_DIR=""
  # The server's own pid file: `ip netns exec` (whose pid server.pid holds)
  # may stay its parent rather than become it.
  _tx_lan_end "$dir/mysqld.pid"
  _tx_lan_end "$dir/server.pid"
  wait "$(cat "$dir/server.pid" 2>/dev/null)" 2>/dev/null || true
  _tx_lan_end "$dir/wire.pid" group
  _tx_lan_end "$dir/switch.pid"
  local name
  for name in srv cli wire; do
    ip netns delete "$TX_LAN_PREFIX$name" 2>/dev/null || true
  done
  rm -rf "$dir"
  unset TX_LAN_NETNS TX_LAN_ADDRESS TX_LAN_PORT TX_LAN_SOCKET TX_LAN_USER \
    TX_LAN_PASSWORD_FILE
}
