#!/usr/bin/env bash
# Runs the README's test command (`bash scripts/test.sh`) from a clean clone of a commit inside a
# fresh, minimal Debian 12 (debootstrap --variant=minbase bookworm), as root in a chroot with /proc,
# /sys, /dev, /dev/pts and /dev/shm mounted. This proves that setup.sh installs everything a
# fresh machine lacks. Long: package installs, the full build and every test.
#
#   nice bash scripts/check-fresh-debian.sh <repository> [<commit>] >log 2>&1   (as root; HEAD)
#
# The machine's Debian mirror (from its apt sources), apt network settings, certificate
# authorities and npm registry settings are copied in so that the registries answer as they do
# here. The chroot runs in its own mount and PID namespaces: its mounts are never visible outside,
# and no process it started outlives it. On exit the mounts are unmounted and checked before the
# folder is removed.
#
# Environment:
#   SARVO_FRESH_BASE=<file.tar>  reuse a base system saved earlier; saved there when missing
#   SARVO_FRESH_KEEP=1           keep the (unmounted) folder after the run
#   SARVO_FRESH_COMMAND=...      the command run in the clone (default: bash scripts/test.sh)
#   SARVO_DEBIAN_MIRROR, SARVO_DEBIAN_SECURITY_MIRROR   override the mirrors found in apt's sources
set -euo pipefail

mounts=(proc sys dev dev/pts dev/shm)

# Lists the mount points at or below $1 in this mount namespace.
mounts_below() {
  awk -v root="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == root || index(p, root "/") == 1) print p }' \
    /proc/self/mountinfo
}

# Unmounts everything at or below $1, deepest first, and fails when anything is left.
unmount_below() {
  local root=$1 p
  for _ in 1 2 3; do
    [ -z "$(mounts_below "$root")" ] && return 0
    while read -r p; do
      umount "$p" 2>/dev/null || umount -l "$p" 2>/dev/null || true
    done < <(mounts_below "$root" | sort -r)
  done
  [ -z "$(mounts_below "$root")" ]
}

if [ "${1:-}" = --inside ]; then
  # PID 1 of the chroot's own PID namespace, in a private mount namespace.
  root=$2
  shift 2
  teardown() {
    local p pid
    # What the run left behind (daemons of the tests), one process at a time.
    for p in "$root"/proc/[0-9]*; do
      pid=${p##*/}
      [ "$pid" != 1 ] && kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    unmount_below "$root" || { echo "check: mounts left below $root" >&2; exit 1; }
  }
  trap teardown EXIT
  trap 'exit 143' TERM INT
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  for m in "${mounts[@]}"; do mountpoint -q "$root/$m"; done
  status=0
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /root/sarvo && eval "$1"' check "$1" &
  wait $! || status=$?
  exit $status
fi

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 <repository> [<commit>]" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "check: run as root" >&2; exit 1; }
repo=$(cd "$1" && pwd)
commit=$(git -C "$repo" rev-parse --verify "${2:-HEAD}^{commit}")
command=${SARVO_FRESH_COMMAND:-bash scripts/test.sh}
self=$(readlink -f "$0")

# The Debian mirrors of the machine's apt sources (one-line and deb822 forms).
apt_uris() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cat "$f"
  done | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; break } }
                        $1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }'
}
mirror=${SARVO_DEBIAN_MIRROR:-$(apt_uris | grep -E '/debian/?$' | head -n 1 || true)}
mirror=${mirror:-http://deb.debian.org/debian}
security=${SARVO_DEBIAN_SECURITY_MIRROR:-$(apt_uris | grep -E '/debian-security/?$' | head -n 1 || true)}
security=${security:-http://deb.debian.org/debian-security}

# Processes whose root is the chroot (none once its PID namespace has ended).
processes_inside() {
  find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null || true
}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/sarvo-fresh.XXXXXX")
root=$work/root
runner=
cleanup() {
  local status=$?
  trap - EXIT
  if [ -n "$runner" ]; then
    # unshare ignores SIGTERM: stop the namespace's first process, which unmounts and ends it.
    local first
    first=$(ps -o pid= --ppid "$runner" | tr -d ' ')
    if [ -n "$first" ]; then
      kill -TERM "$first" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$first" 2>/dev/null || break; sleep 0.2; done
      kill -KILL "$first" 2>/dev/null || true
    fi
    wait "$runner" 2>/dev/null || true
  fi
  for _ in $(seq 50); do
    [ -z "$(processes_inside)" ] && break
    sleep 0.2
  done
  if [ -n "$(processes_inside)" ]; then
    echo "check: processes still run inside $root; not removing $work" >&2
    exit 1
  fi
  if ! unmount_below "$work"; then
    echo "check: mounts are left below $work; not removing it" >&2
    mounts_below "$work" >&2
    exit 1
  fi
  for m in "${mounts[@]}"; do
    if mountpoint -q "$root/$m" 2>/dev/null; then
      echo "check: $root/$m is still mounted; not removing $work" >&2
      exit 1
    fi
  done
  if [ "${SARVO_FRESH_KEEP:-0}" = 1 ]; then
    echo "check: kept $work"
  else
    rm -rf --one-file-system "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'echo "check: interrupted; stopping the chroot" >&2; exit 143' TERM INT HUP

start=$SECONDS
echo "check: commit $commit in a fresh Debian 12 at $root (mirror $mirror)"
mkdir "$root"
if [ -n "${SARVO_FRESH_BASE:-}" ] && [ -f "$SARVO_FRESH_BASE" ]; then
  tar -C "$root" --numeric-owner -xpf "$SARVO_FRESH_BASE"
else
  command -v debootstrap >/dev/null || { echo "check: apt-get install debootstrap" >&2; exit 1; }
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  if [ -n "${SARVO_FRESH_BASE:-}" ]; then
    tar -C "$root" --numeric-owner -cpf "$SARVO_FRESH_BASE.tmp" . && mv "$SARVO_FRESH_BASE.tmp" "$SARVO_FRESH_BASE"
  fi
fi
echo "check: base system ready after $((SECONDS - start)) s"

# What a machine on this network has: apt sources and network settings, name resolution,
# certificate authorities, npm's registry settings (no credentials).
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
for f in /etc/apt/apt.conf.d/*; do
  if grep -q -i -E 'Acquire::(https?|ftp)::|Proxy|Check-Valid-Until|Check-Date' "$f" 2>/dev/null; then cp "$f" "$root/etc/apt/apt.conf.d/"; fi
done
cp -L /etc/resolv.conf /etc/hosts "$root/etc/" 2>/dev/null || true
# A throwaway system: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/sarvo-check-unsafe-io"
mkdir -p "$root/etc/ssl" "$root/usr/local/share"
rm -rf "$root/etc/ssl/certs"
cp -rL /etc/ssl/certs "$root/etc/ssl/certs"
if [ -d /usr/local/share/ca-certificates ]; then
  cp -r /usr/local/share/ca-certificates "$root/usr/local/share/"
fi
if command -v npm >/dev/null; then
  : >"$root/root/.npmrc"
  for key in registry cafile proxy https-proxy noproxy strict-ssl; do
    value=$(npm config get "$key" 2>/dev/null || true)
    case "$value" in ""|null|undefined) continue ;; esac
    if [ "$key" = cafile ] && [ ! -e "$root$value" ]; then
      mkdir -p "$root$(dirname "$value")"
      cp -L "$value" "$root$value"
    fi
    echo "$key=$value" >>"$root/root/.npmrc"
  done
fi

git clone --quiet --no-checkout "$repo" "$root/root/sarvo"
git -C "$root/root/sarvo" checkout --quiet --detach "$commit"

echo "check: running '$command' in /root/sarvo"
run_start=$SECONDS
status=0
unshare --mount --propagation private --pid --fork --kill-child \
  bash "$self" --inside "$root" "$command" &
runner=$!
wait "$runner" || status=$?
runner=
echo "check: '$command' exited with $status after $((SECONDS - run_start)) s" \
  "($((SECONDS - start)) s in all)"
exit $status
