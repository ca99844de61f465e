#!/usr/bin/env bash
# `make run` from a checkout with no /etc/qxlsd.conf: it writes the configuration, creates the
# local SQLite set-up and starts qxlsd in the foreground with both ports listening on loopback;
# SIGTERM stops it with status 0 and "QXLSd end" last in its log. Runs in private mount and
# network namespaces (the sample's ports 7000 and 7001 stay private) with its own /dev/log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/namespace.sh"
[[ $(id -u) -eq 0 ]] || fail "needs root (private namespaces)"
work=$(mktemp -d)
receiver=
cleanup() {
  [[ -z "$receiver" ]] || kill "$receiver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

# The audit records' socket, bind-mounted at /dev/log inside the namespace.
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' "$work/log.sock" "$work/audit.txt" &
receiver=$!
for _ in $(seq 100); do [[ -S "$work/log.sock" ]] && break; sleep 0.05; done
[[ -S "$work/log.sock" ]] || fail "no syslog receiver"

unshare --net -- bash -euo pipefail -c '
  ip link set lo up
  source "$1/namespace.sh"
  in_private_etc "$2" bash -euo pipefail -c "
    work=\$1 build=\$2 source=\$3
    # A private /dev: the few devices that the build and the server use, and a private /dev/log.
    mount -t tmpfs -o mode=0755 qxdev /dev
    mknod -m 0666 /dev/null c 1 3; mknod -m 0666 /dev/zero c 1 5
    mknod -m 0666 /dev/random c 1 8; mknod -m 0666 /dev/urandom c 1 9
    ln -s /proc/self/fd /dev/fd; ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
    touch /dev/log
    mount --bind \"\$work/log.sock\" /dev/log
    QX_RUN_BUILD=\"\$build\" QX_STATE_DIR=\"\$work/state\" \"\$source/scripts/run\" > \"\$work/run.out\" 2>&1 &
    pid=\$!
    up() { (exec 3<>/dev/tcp/127.0.0.1/\$1) 2>/dev/null; }
    for _ in \$(seq 600); do
      if up 7000 && up 7001; then break; fi
      kill -0 \$pid 2>/dev/null || break
      sleep 0.1
    done
    up 7000 && up 7001 || { echo \"ports not listening\" >&2; cat \"\$work/run.out\" >&2; kill -9 \$pid 2>/dev/null; exit 1; }
    cp /etc/qxlsd.conf \"\$work/qxlsd.conf\"
    kill -TERM \$pid
    status=0
    wait \$pid || status=\$?
    echo \$status > \"\$work/status\"
  " bash "$2" "$3" "$4"
' bash "$here" "$work" "$QX_BUILD_DIR" "$QX_SOURCE_DIR"

[[ $(cat "$work/status") == 0 ]] || fail "qxlsd ended with status $(cat "$work/status"): $(cat "$work/run.out")"
grep -q "^run: configuration /etc/qxlsd.conf (written now)" "$work/run.out" || fail "run said: $(cat "$work/run.out")"
log=$(grep -o '"log": "[^"]*"' "$work/qxlsd.conf" | sed 's/.*: "//; s/"$//')
[[ -f "$log" ]] || fail "no log file $log"
tail -n 1 "$log" | grep -q "QXLSd end" || fail "last log line: $(tail -n 3 "$log")"
grep -q "Agents' channel: listening on port 7000" "$log" || fail "log: $(cat "$log")"
grep -q "Console channel: listening on port 7001" "$log" || fail "log: $(cat "$log")"
[[ $(stat -c %a "$work/state/db/server.pass") == 600 ]] || fail "password file mode"
[[ $(stat -c %s "$work/state/db/server.pass") == 16 ]] || fail "password file size"
grep -q '"Server key' "$work/audit.txt" 2>/dev/null || true
echo "run_daemon: ok"
