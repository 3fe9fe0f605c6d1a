#!/usr/bin/env bash
# Python 3.14 and 3.15 where the machine has neither: a root of Debian
# unstable, made once per machine in a cache folder outside the tree, and a
# way to run a command in it.
#
#   tools/newest_pythons.sh ensure                    make the root if it is not there
#   tools/newest_pythons.sh run [--bind DIR]... -- CMD run CMD in the root
#   tools/newest_pythons.sh remove                    delete the root
#
# Each command runs in a private mount namespace of its own: proc, the
# host's /dev, a fresh /dev/shm and the repo (at its own path, so venvs made
# inside it work from either side) are mounted there and nowhere else, and
# vanish with the command. The root on disk never has anything mounted in it.
#
# The root lives in ${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel};
# the mirror is the machine's own Debian mirror, from its apt sources, unless
# VANTREL_SID_MIRROR names one.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/$(basename "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$self")")"
cache="${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel}"
root="$cache/sid-root"
# Written last, holding the package list: a root without it, or made with
# another list, is made again.
stamp="$cache/sid-root.complete"
lock="$cache/sid-root.lock"
log="$cache/sid-root.log"
packages=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv
          g++ make cmake ca-certificates)
root_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

die() { echo "newest_pythons: $*" >&2; exit 1; }

usage() {
  sed -n '/^#   tools/s/^#   //p' "$self" >&2
  exit 2
}

# The first http(s) mirror of the machine's apt sources (one-line or
# deb822 format) that is not the security archive.
host_mirror() {
  local files=() uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ "${#files[@]}" -gt 0 ] || return 1
  uri="$(grep -hE '^[[:space:]]*(URIs:|deb[[:space:]])' "${files[@]}" |
           grep -oE 'https?://[^][:space:]]+' | grep -v -- '-security' | head -n 1)"
  [ -n "$uri" ] && echo "$uri"
}

complete() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]
}

# Refuses while anything is mounted under the root: a bind mount of the same
# file system would defeat --one-file-system.
remove_root() {
  if findmnt -rn -o TARGET | awk -v root="$root" '$0 == root || index($0, root "/") == 1 { found = 1 } END { exit !found }'; then
    die "something is mounted under $root; unmount it before the root is removed"
  fi
  rm -f "$stamp"
  [ ! -e "$root" ] || rm -rf --one-file-system -- "$root"
}

make_root() {
  local mirror began=$SECONDS
  [ "$(id -u)" = 0 ] || die "making the root needs root (debootstrap, chroot)"
  mirror="${VANTREL_SID_MIRROR:-$(host_mirror)}" ||
    die "no Debian mirror in the apt sources; set VANTREL_SID_MIRROR"
  if ! command -v debootstrap >/dev/null; then
    apt-get update && apt-get install -y debootstrap
  fi
  remove_root
  echo "newest_pythons: making a root of Debian unstable in $root (once per machine; log: $log)" >&2
  # debootstrap mounts proc and sys in the root while it works: in a
  # namespace of its own, a failure leaves none of them behind.
  if ! unshare --mount --propagation private -- \
      debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
      sid "$root" "$mirror" > "$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "debootstrap failed; the half-made root is removed on the next try"
  fi
  printf '%s\n' "${packages[*]}" > "$stamp.tmp"
  mv -f "$stamp.tmp" "$stamp"
  echo "newest_pythons: root made in $((SECONDS - began)) s, $(du -sh --one-file-system "$root" | cut -f1)" >&2
}

# Leaves fd 9 holding a shared lock on a complete root: it cannot be made
# again or removed while the caller uses it.
ensure() {
  mkdir -p "$cache"
  exec 9>"$lock"
  flock -s 9
  complete && return
  flock -x 9
  complete || make_root
  flock -s 9
}

# Copies a host file to the same path in the root, replacing it at once so
# that runs side by side never see half a file.
sync_file() {
  local src="$1" dst="$root$1"
  [ -f "$src" ] || return 0
  cmp -s "$src" "$dst" 2>/dev/null && return 0
  mkdir -p "$(dirname "$dst")"
  cp -L -- "$src" "$dst.tmp.$$"
  mv -f -- "$dst.tmp.$$" "$dst"
}

# pip's configuration as the host has it: its config files, and the local
# paths they and PIP_* name (certificate bundle, constraints, find-links,
# local indexes). Files are printed as "file PATH", folders as "dir PATH";
# for a file:// index its parent folder, since such an index links its
# files by relative paths, commonly to a folder beside it.
pip_local_paths() {
  local pip value path
  if command -v pip3 >/dev/null; then pip=(pip3)
  elif command -v python3 >/dev/null; then pip=(python3 -m pip)
  else return 0
  fi
  # One call: `pip config debug` lists each config file, then its values;
  # PIP_* values come quoted.
  "${pip[@]}" config debug 2>/dev/null | sed -nE \
    -e 's/^ +(\/[^,]+), exists: True$/file \1/p' \
    -e "s/^  PIP_[A-Z_]+='(.*)'$/value \1/p" \
    -e 's/^    [a-z]+\.[a-z-]+: (.*)$/value \1/p' |
    while read -r kind value; do
      [ "$kind" = value ] || { echo "$kind $value"; continue; }
      for value in $value; do
        path="${value#file://}"
        case "$path" in /*) ;; *) continue ;; esac
        if [ -f "$path" ]; then
          echo "file $path"
        elif [ -d "$path" ] && [ "$path" != "$value" ]; then
          echo "dir $(dirname "$path")"
        elif [ -d "$path" ]; then
          echo "dir $path"
        fi
      done
    done || true
}

# Runs in the new mount namespace, still seeing the host's files: mounts
# what the command needs and enters the root.
enter() {
  local cwd="$1" kind path
  shift
  local binds=()
  while [ "$1" != -- ]; do binds+=("$1"); shift; done
  shift

  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
  for path in "${binds[@]}"; do
    mkdir -p "$root$path"
    mount --rbind "$path" "$root$path"
  done

  sync_file /etc/resolv.conf
  # How the host's apt reaches its mirror (proxies, its view of a Release
  # file's age), so that apt-get in the root reaches the same one.
  for path in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    if [ -f "$path" ] && grep -q '^[[:space:]]*Acquire' "$path"; then sync_file "$path"; fi
  done
  while read -r kind path; do
    case "$kind" in
      file) sync_file "$path" ;;
      dir) mkdir -p "$root$path"
           mount --bind "$path" "$root$path"
           mount -o remount,bind,ro "$root$path" ;;
    esac
  done < <(pip_local_paths | sort -u)

  # The host's TMPDIR need not exist in the root; the root's /tmp serves.
  exec chroot "$root" /usr/bin/env -u TMPDIR -C "$cwd" PATH="$root_path" VANTREL_IN_SID_ROOT=1 "$@"
}

run() {
  local binds=("$repo") cwd path
  while [ $# -gt 0 ]; do
    case "$1" in
      --bind) [ $# -ge 2 ] || usage
              binds+=("$(cd "$2" && pwd -P)"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || usage
  # Already inside: nothing to enter.
  if [ -n "${VANTREL_IN_SID_ROOT:-}" ]; then exec "$@"; fi
  [ "$(id -u)" = 0 ] || die "running in the root needs root (unshare, chroot)"
  ensure
  # The command keeps the directory it was started in if the root sees it.
  cwd="$repo"
  for path in "${binds[@]}"; do
    case "$(pwd -P)/" in "$path"/*) cwd="$(pwd -P)" ;; esac
  done
  unshare --mount --propagation private -- \
    bash "$self" __enter "$cwd" "${binds[@]}" -- "$@" 9>&-
}

case "${1:-}" in
  ensure) ensure ;;
  run) shift; run "$@" ;;
  remove)
    [ -z "${VANTREL_IN_SID_ROOT:-}" ] || die "the root cannot be removed from inside it"
    mkdir -p "$cache"
    exec 9>"$lock"
    flock -x 9
    remove_root ;;
  __enter) shift; enter "$@" ;;
  *) usage ;;
esac
