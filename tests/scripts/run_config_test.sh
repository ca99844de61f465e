#!/usr/bin/env bash
# `make run`'s set-up: with no /etc/qxlsd.conf it writes one, mode 0600, whose paths are all
# absolute, with the state outside the build folder, and says where in one line; the server
# then works from any folder with it. (QX_RUN_CONFIGURE_ONLY stops before the daemon starts.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/namespace.sh"
[[ $(id -u) -eq 0 ]] || fail "needs root (private mount namespace)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

in_private_etc "$work" bash -euo pipefail -c '
  work=$1 build=$2 source=$3 client=$4
  # A path that would break the sed replacement or the JSON is refused before anything is written.
  if QX_RUN_BUILD="$build" QX_STATE_DIR="$work/a&b" QX_RUN_CONFIGURE_ONLY=1 "$source/scripts/run" 2> "$work/bad.err"; then
    echo "a state path with & was taken" >&2; exit 1
  fi
  grep -q "cannot hold" "$work/bad.err" || { cat "$work/bad.err" >&2; exit 1; }
  [[ ! -e /etc/qxlsd.conf && ! -e "$work/a&b" ]] || { echo "the refused run wrote something" >&2; exit 1; }
  out=$(QX_RUN_BUILD="$build" QX_STATE_DIR="$work/state" QX_RUN_CONFIGURE_ONLY=1 "$source/scripts/run")
  echo "$out" > "$work/run.out"
  cp /etc/qxlsd.conf "$work/qxlsd.conf"
  stat -c %a /etc/qxlsd.conf > "$work/conf.mode"
  # The server works with it from an unrelated folder.
  cd /
  QX_AUTH_PASS="first admin pass" "$client" admin-file root "$work/admin.kkp" >/dev/null
  QX_AUTH_PASS="first admin pass" "$build/qxlinuxserver/qxlsd" -k "$work/admin.kkp" -a > "$work/import.out"
  # A second run keeps the file it finds.
  QX_RUN_BUILD="$build" QX_STATE_DIR="$work/other" QX_RUN_CONFIGURE_ONLY=1 "$source/scripts/run" > "$work/run2.out"
  cmp -s /etc/qxlsd.conf "$work/qxlsd.conf" || { echo "second run changed the configuration" >&2; exit 1; }
' bash "$work" "$QX_BUILD_DIR" "$QX_SOURCE_DIR" "$QX_TEST_CLIENT"

# Besides the build's own output, one line of its own.
[[ $(grep -c '^run:' "$work/run.out") -eq 1 ]] || fail "run said: $(cat "$work/run.out")"
grep -qx "run: configuration /etc/qxlsd.conf (written now), state in $work/state" "$work/run.out" ||
  fail "run said: $(cat "$work/run.out")"
grep -q "(kept as it is)" "$work/run2.out" || fail "second run said: $(cat "$work/run2.out")"
[[ $(cat "$work/conf.mode") == 600 ]] || fail "configuration mode $(cat "$work/conf.mode")"
[[ $(mode_of "$work/state") == 700 ]] || fail "state folder mode $(mode_of "$work/state")"
[[ ! -e "$work/other" ]] || fail "the second run made a state folder"

# Every path value is absolute; state paths lie under the state folder, DDL paths are the checkout's.
paths=$(grep -oE '"(log|dump|serverkey|maintenancedb|filename|schemedb)": "[^"]*"' "$work/qxlsd.conf" | sed 's/.*: "//; s/"$//')
[[ -n "$paths" ]] || fail "no paths in the configuration"
while read -r p; do
  [[ "$p" == /* ]] || fail "relative path $p"
  case "$p" in
    "$work/state/"*) ;;
    "$QX_SOURCE_DIR/data/ddl/"*) [[ -f "$p" ]] || fail "missing DDL script $p" ;;
    *) fail "path outside the state folder and the DDL scripts: $p" ;;
  esac
  [[ "$p" != "$QX_BUILD_DIR"/* ]] || fail "path inside the build folder: $p"
done <<<"$paths"

[[ $(cat "$work/import.out") == Success ]] || fail "import printed $(cat "$work/import.out")"
[[ -f "$work/state/db/entities.db" ]] || fail "no entity database in the state folder"
[[ $(mode_of "$work/state/db") == 700 ]] || fail "database folder mode $(mode_of "$work/state/db")"
echo "run_config: ok"
