#!/usr/bin/env bash
# Checks the Debian package without installing it on this machine:
#   scripts/lib/package_check.sh DEB
# its file list and declared dependencies (dpkg-deb), then, unpacked with
# dpkg -x into a temporary folder, txhost --version, --list (the plug-in
# found through the package's links) and txhost check, run from the
# unpacked tree against the example settings of the package, a database
# made from the package's schema on the private server (TX_MYSQL_SOCKET)
# and the package's chains in a network namespace of its own. Exits 0 when
# every check passes; says which failed otherwise. Needs root (namespace).
set -euo pipefail

DEB=${1:?usage: package_check.sh DEB}
WORK=$(mktemp -d /tmp/tx_pkgcheck.XXXXXX)
NS="tx_$$_pkg"
DB="tx_pkg_$$"
FAILED=0
cleanup() {
  ip netns delete "$NS" 2>/dev/null || true
  if [ -n "${TX_MYSQL_SOCKET:-}" ]; then
    mysql -S "$TX_MYSQL_SOCKET" -u root -e "DROP DATABASE IF EXISTS $DB" \
      2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "package: FAIL $*"
  FAILED=1
}
pass() { echo "package: ok   $*"; }

LIBDIR=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||
  gcc -print-multiarch)
dpkg-deb -c "$DEB" | awk '{print $1, $6, $7, $8}' >"$WORK/list"

# What must be in it, with the modes that matter.
while read -r mode path; do
  if grep -qE "^$mode \./$path( |$)" "$WORK/list"; then
    pass "contains $path ($mode)"
  else
    fail "no $path with mode $mode in the package"
  fi
done <<LIST
-rw-r--r-- $LIBDIR/tarvex/plugins/libsysrulesloader.so
-rw-r--r-- $LIBDIR/sysrulesloader/libtarvexd.so
-rwxr-xr-x $LIBDIR/sysrulesloader/txhost
-rw-r--r-- $LIBDIR/sysrulesloader/libtxhost_dbcheck.so
lrwxrwxrwx $LIBDIR/sysrulesloader/libsysrulesloader.so
lrwxrwxrwx usr/bin/txhost
-rw-r--r-- usr/share/sysrulesloader/schema.sql
-rw-r--r-- usr/share/sysrulesloader/indexes.sql
-rw-r--r-- usr/share/sysrulesloader/chains.rules
-rw------- usr/share/sysrulesloader/example/var/tarvex/mysql/settings
-rw-r--r-- usr/share/sysrulesloader/example/var/tarvex/pf/settings
-rw-r--r-- usr/share/sysrulesloader/example/var/tarvex/traffic/match
-rw-r--r-- usr/share/sysrulesloader/example/var/tarvex/ipbatch/settings
-rw-r--r-- usr/share/sysrulesloader/example/var/tarvex/sysrulesloader/settings
-rw-r--r-- usr/share/man/man1/txhost.1
-rw-r--r-- usr/share/doc/sysrulesloader/SCHEMA.md
LIST
# The stand-in host library never stands where a daemon's loader looks.
if grep -qE "^[^ ]+ \./($LIBDIR|usr/lib|lib)/libtarvexd\.so" "$WORK/list" ||
  grep -qE "^[^ ]+ \./$LIBDIR/tarvex/plugins/libtarvexd" "$WORK/list"; then
  fail "libtarvexd.so is installed on a library path"
else
  pass "libtarvexd.so only in $LIBDIR/sysrulesloader"
fi
depends=$(dpkg-deb -f "$DEB" Depends)
for dep in libmariadb3 libnetfilter-conntrack3 iptables; do
  if [[ ",$depends," == *"$dep"* ]]; then
    pass "depends on $dep"
  else
    fail "Depends ($depends) lacks $dep"
  fi
done

# Unpacked, never installed.
dpkg -x "$DEB" "$WORK/unpacked"
U="$WORK/unpacked"
version=$("$U/usr/bin/txhost" --version) || true
if [ "$version" = "txhost (sysrulesloader) $(dpkg-deb -f "$DEB" Version)" ]; then
  pass "txhost --version: $version"
else
  fail "txhost --version printed \"$version\""
fi
if [ "$("$U/usr/bin/txhost" --list | wc -l)" -eq 7 ]; then
  pass "txhost --list: the plug-in found beside txhost, six commands"
else
  fail "txhost --list: $("$U/usr/bin/txhost" --list 2>&1 | head -3)"
fi

if [ -z "${TX_MYSQL_SOCKET:-}" ] || [ "$(id -u)" -ne 0 ]; then
  echo "package: txhost check not run (needs root and the private server)"
  exit "$FAILED"
fi
GW="$WORK/gw"
cp -a "$U/usr/share/sysrulesloader/example" "$GW"
printf 'SOCKET=%s\nDBNAME=%s\nUSERNAME=root\n' "$TX_MYSQL_SOCKET" "$DB" \
  >"$GW/var/tarvex/mysql/settings"
mkdir -p "$GW/usr/bin/tarvex"
for prog in usr/bin/tarvexmsg usr/bin/tarvex/l7rule; do
  printf '#!/bin/sh\nexit 0\n' >"$GW/$prog"
  chmod 755 "$GW/$prog"
done
mysql -S "$TX_MYSQL_SOCKET" -u root -e "CREATE DATABASE $DB"
mysql -S "$TX_MYSQL_SOCKET" -u root "$DB" <"$U/usr/share/sysrulesloader/schema.sql"
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" iptables-restore <"$U/usr/share/sysrulesloader/chains.rules"
if ip netns exec "$NS" env TARVEX_ROOT="$GW" "$U/usr/bin/txhost" check \
  >"$WORK/check" 2>&1; then
  pass "txhost check from the unpacked tree: $(tail -1 "$WORK/check")"
else
  fail "txhost check from the unpacked tree:"
  sed 's/^/    /' "$WORK/check"
fi
# A database made from the package's schema holds every index of the
# package's own indexes.sql.
indexes=$(grep '^.... database indexes: ' "$WORK/check" || true)
if [[ "$indexes" == "ok   database indexes: the "*" of $U/usr/share/sysrulesloader/indexes.sql present" ]]; then
  pass "txhost check: ${indexes#ok   }"
else
  fail "txhost check on the package's schema: \"$indexes\""
fi
exit "$FAILED"
