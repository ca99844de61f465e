#!/usr/bin/env bash
# An install into a temporary prefix: the binary, the plug-in, the DDL scripts, the starter
# agents' policy and the sample configuration land under the usual paths; the installed qxlsd finds its plug-in through its
# $ORIGIN run path, prints its version (status 0) and writes a workstation file; without its
# plug-in it names the file and the folder searched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/namespace.sh"
[[ $(id -u) -eq 0 ]] || fail "needs root (private mount namespace)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
prefix=$work/prefix

cmake --install "$QX_BUILD_DIR" --prefix "$prefix" >/dev/null
for f in sbin/qxlsd lib/qxlsd/liborvcrypto.so share/qxlsd/qxlsd.conf.sample share/qxlsd/agents-policy.json \
         share/qxlsd/ddl/sqlite/{entities,events,messages}.sql share/qxlsd/ddl/postgresql/{entities,events,messages}.sql; do
  [[ -f "$prefix/$f" ]] || fail "not installed: $f"
done
readelf -d "$prefix/sbin/qxlsd" | grep -q 'R.*PATH.*\[\$ORIGIN/../lib/qxlsd\]' || fail "run path: $(readelf -d "$prefix/sbin/qxlsd" | grep PATH)"
grep -q '"schemedb": "/' "$prefix/share/qxlsd/qxlsd.conf.sample" || fail "sample without absolute DDL paths"
grep -q '"agents_config": "/.*/qxlsd/agents-policy.json"' "$prefix/share/qxlsd/qxlsd.conf.sample" ||
  fail "sample's agents_config: $(grep agents_config "$prefix/share/qxlsd/qxlsd.conf.sample")"

# Moved elsewhere it still finds its plug-in: nothing points into the build tree.
mv "$prefix" "$work/moved"
prefix=$work/moved
version=$("$prefix/sbin/qxlsd" --version) || fail "--version exited $?"
[[ "$version" == 2.3.0\(* ]] || fail "--version printed $version"

cat >"$work/qxlsd.conf" <<CONF
{"database": {"connector": "sqlite", "filename": "$work/state/entities.db", "schemedb": "$prefix/share/qxlsd/ddl/sqlite/entities.sql"},
 "events": {"connector": "sqlite", "filename": "$work/state/events.db", "schemedb": "$prefix/share/qxlsd/ddl/sqlite/events.sql"},
 "transport": {"agentsocket": {"port": 7000, "database": {"connector": "sqlite", "filename": "$work/state/messages.db",
   "schemedb": "$prefix/share/qxlsd/ddl/sqlite/messages.sql"}}}}
CONF
QX_AUTH_PASS="first admin pass" "$QX_TEST_CLIENT" admin-file root "$work/admin.kkp" >/dev/null
in_private_etc "$work" bash -euo pipefail -c '
  work=$1 prefix=$2
  install -m 0600 "$work/qxlsd.conf" /etc/qxlsd.conf
  QX_AUTH_PASS="first admin pass" "$prefix/sbin/qxlsd" -k "$work/admin.kkp" -a > "$work/import.out"
  "$prefix/sbin/qxlsd" -k "$work/agents.kkp" -w -h qx.example -p "agents pass" > "$work/export.out"
  rm "$prefix/lib/qxlsd/liborvcrypto.so"
  status=0
  QX_AUTH_PASS="first admin pass" "$prefix/sbin/qxlsd" -k "$work/admin.kkp" -a > "$work/missing.out" 2>/dev/null || status=$?
  echo "$status" > "$work/missing.status"
' bash "$work" "$prefix"
[[ $(cat "$work/import.out") == Success ]] || fail "import printed $(cat "$work/import.out")"
[[ $(cat "$work/export.out") == Success ]] || fail "export printed $(cat "$work/export.out")"
[[ -s "$work/agents.kkp" && $(mode_of "$work/agents.kkp") == 600 ]] || fail "workstation file missing or not 0600"
[[ $(cat "$work/missing.status") != 0 ]] || fail "ran without its plug-in"
grep -q "cannot load the crypto plug-in liborvcrypto.so" "$work/missing.out" || fail "missing plug-in said: $(cat "$work/missing.out")"
grep -q "folders searched: .*$prefix/sbin/../lib/qxlsd" "$work/missing.out" || fail "missing plug-in said: $(cat "$work/missing.out")"
echo "install: ok"
