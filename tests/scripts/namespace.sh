# Sourced by the script tests. in_private_etc DIR CMD...: runs CMD in a private mount namespace
# whose /etc is an overlay with a private upper layer in DIR/etc-upper, so files the command
# writes into /etc (and a /etc/qxlsd.conf the host may have) never touch the host's /etc.
in_private_etc() {
  local dir=$1; shift
  mkdir -p "$dir/etc-upper" "$dir/etc-work"
  unshare --mount --propagation private -- bash -euo pipefail -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
    rm -f /etc/qxlsd.conf
    shift
    "$@"' bash "$dir" "$@"
}

fail() { echo "FAIL: $*" >&2; exit 1; }
mode_of() { stat -c %a "$1"; }
