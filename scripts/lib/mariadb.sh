# shellcheck shell=bash
# A private MariaDB server for tests, the demo and the benchmarks: its data
# directory and socket live in a directory of its own, it listens on no TCP
# port, and root logs in without a password over the socket.
#
#   source scripts/lib/mariadb.sh
#   tx_mariadb_start "$(mktemp -d)"   # exports TX_MYSQL_SOCKET
#   ...
#   tx_mariadb_stop                   # stops it and removes the directory

TX_MARIADB_DIR=""

_tx_find() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      command -v "$name"
      return 0
    fi
    for dir in /usr/sbin /sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$dir/$name" ]; then
        echo "$dir/$name"
        return 0
      fi
    done
  done
  return 1
}

# tx_mariadb_start DIR: makes a new server in DIR (which should be empty),
# starts it and waits (at most 60 s) until it answers. Exports
# TX_MYSQL_SOCKET. On failure prints the server's log and returns 1.
tx_mariadb_start() {
  local dir=$1
  local install server client
  install=$(_tx_find mariadb-install-db mysql_install_db) || {
    echo "error: mariadb-install-db not found (package mariadb-server)" >&2
    return 1
  }
  server=$(_tx_find mariadbd mysqld) || {
    echo "error: mariadbd not found (package mariadb-server)" >&2
    return 1
  }
  client=$(_tx_find mariadb mysql) || {
    echo "error: mariadb client not found (package mariadb-client)" >&2
    return 1
  }
  TX_MARIADB_DIR=$dir
  mkdir -p "$dir/data"
  if ! "$install" --no-defaults --auth-root-authentication-method=normal \
    --user=root --skip-test-db --datadir="$dir/data" >"$dir/install.log" 2>&1; then
    echo "error: mariadb-install-db failed; its output:" >&2
    cat "$dir/install.log" >&2
    return 1
  fi
  "$server" --no-defaults --skip-networking --user=root \
    --datadir="$dir/data" --socket="$dir/mysql.sock" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/err.log" \
    --character-set-server=utf8mb4 --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=0 --skip-log-bin \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"

  local waited=0
  until "$client" --no-defaults --socket="$dir/mysql.sock" -uroot \
    -e 'SELECT 1' >/dev/null 2>&1; do
    if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
      echo "error: the MariaDB server exited at start; its log:" >&2
      cat "$dir/err.log" >&2 || true
      return 1
    fi
    if [ "$waited" -ge 600 ]; then
      echo "error: the MariaDB server did not answer within 60 s; its log:" >&2
      cat "$dir/err.log" >&2 || true
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export TX_MYSQL_SOCKET="$dir/mysql.sock"
  echo "mariadb: private server at $TX_MYSQL_SOCKET"
}

# tx_mariadb_stop: stops the server that tx_mariadb_start started (politely,
# then after 20 s by force) and removes its directory. Safe to call twice
# and when the start failed half-way.
tx_mariadb_stop() {
  local dir=$TX_MARIADB_DIR
  [ -n "$dir" ] || return 0
  TX_MARIADB_DIR=""
  local pid=""
  [ -f "$dir/server.pid" ] && pid=$(cat "$dir/server.pid")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 200 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  unset TX_MYSQL_SOCKET
}
