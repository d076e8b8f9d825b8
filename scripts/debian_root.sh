#!/usr/bin/env bash
# A minimal Debian root for trying the tree on another release than this machine's, as a new user would:
#
#   bash scripts/debian_root.sh create <dir> <suite>    debootstrap --variant=minbase <suite> into <dir>, from
#        the package mirror this machine's apt uses, with this machine's apt sources (suite renamed), name
#        server, CA certificates and npm settings, and an /etc/hosts with localhost. Nothing else.
#   bash scripts/debian_root.sh enter <dir> [--bind <path>]... [command...]
#        Runs the command (a login shell without one) as root inside <dir>, in a mount namespace of its own:
#        <dir> bind-mounted on itself (so namespaces the tests make work as on a machine), /proc, /sys and
#        /dev from this machine, and an empty /run and /tmp of its own each time. Each --bind shows that path
#        of this machine at the same path inside. The environment is a fresh login's, plus QUILLORA_* and TERM.
#   bash scripts/debian_root.sh copy <dir> <checkout> <path>
#        Copies the checkout's working tree (its changes and new files too, never build/ or node_modules)
#        to <path> inside <dir>, replacing what an earlier copy left there but its build folders.
#
# Needs root and debootstrap (scripts/setup.sh installs it).
set -euo pipefail

die() { echo "debian_root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root"

# This machine's release codename, which its apt sources name.
host_codename() { . /etc/os-release; echo "${VERSION_CODENAME:?}"; }

# The mirror of this machine's release: the first URI of a source whose suite is the bare codename.
host_mirror() {
  local code; code=$(host_codename)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v code="$code" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); uri = a[2] }
          if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == code) hit = 1 }
        }
        if (hit && uri != "") { print uri; exit }
      }' "$f"
  done | head -n1
  local l
  for l in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$l" ] || continue
    awk -v code="$code" '$1 == "deb" { for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == code) { print $i; exit } }' "$l"
  done | head -n1
}

# This machine's apt sources of its own release, the codename (and codename-updates, -security…) renamed.
copy_sources() {
  local root=$1 suite=$2 code; code=$(host_codename)
  local f
  rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Only stanzas that name this release (a vendor's own repository stays behind).
    awk -v code="$code" -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n"; ORS = "\n\n" }
      {
        hit = 0; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^Suites:/) {
            n = split(line, s, /[ \t]+/); line = "Suites:"
            for (j = 2; j <= n; j++) {
              if (s[j] == code || index(s[j], code "-") == 1) { hit = 1; sub("^" code, suite, s[j]) }
              line = line " " s[j]
            }
          }
          out = out line "\n"
        }
        if (hit) printf "%s\n", out
      }' "$f" >"$root/etc/apt/sources.list.d/$(basename "$f")"
    [ -s "$root/etc/apt/sources.list.d/$(basename "$f")" ] || rm -f "$root/etc/apt/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    local dest=$root/etc/apt/${f#/etc/apt/}
    awk -v code="$code" -v suite="$suite" '
      $1 == "deb" || $1 == "deb-src" {
        for (i = 2; i <= NF; i++) if ($i == code || index($i, code "-") == 1) { sub("^" code, suite, $i); print; next }
      }' "$f" >"$dest"
    [ -s "$dest" ] || rm -f "$dest"
  done
}

create() {
  local root=$1 suite=$2
  command -v debootstrap >/dev/null || die "debootstrap is not installed (bash scripts/setup.sh installs it)"
  [ ! -e "$root/etc/os-release" ] || die "$root already holds a root"
  local mirror; mirror=$(host_mirror)
  [ -n "$mirror" ] || die "no apt source of this machine's release ($(host_codename)) names a mirror"
  mkdir -p "$root"
  echo "debian_root: debootstrap --variant=minbase $suite $root $mirror" >&2
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >&2
  configure "$root" "$suite"
  echo "debian_root: $suite root ready in $root" >&2
}

# What a new root takes from this machine: how to reach the mirror and the registry, and nothing else.
configure() {
  local root=$1 suite=$2
  copy_sources "$root" "$suite"
  # apt's settings of this machine for fetching (its sandbox's clock and index choices), not its packages'.
  local c
  for c in /etc/apt/apt.conf.d/*; do
    [ -f "$c" ] || continue
    if ! dpkg-query -S "$c" >/dev/null 2>&1 && grep -q "^[[:space:]]*Acquire" "$c"; then cp "$c" "$root/etc/apt/apt.conf.d/"; fi
  done
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # Certificates this machine trusts beyond Debian's own: the bundle now, and the local ones so that the
  # root's ca-certificates package keeps them when it rebuilds the bundle.
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  local n
  for n in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
    if [ -f "$n" ]; then mkdir -p "$root$(dirname "$n")"; cp -p "$n" "$root$n"; fi
  done
}

enter() {
  local root binds=()
  root=$(cd "$1" && pwd); shift
  [ -e "$root/etc/os-release" ] || die "$root holds no root"
  while [ "${1:-}" = "--bind" ]; do
    [ -n "${2:-}" ] || die "--bind needs a path"
    binds+=("$(cd "$2" && pwd)"); shift 2
  done
  [ "${1:-}" != "--" ] || shift
  [ $# -gt 0 ] || set -- bash -l
  local keep=() v
  for v in $(compgen -e); do
    case $v in QUILLORA_*|TERM) keep+=("$v=${!v}") ;; esac
  done
  # Everything below happens in the new mount namespace and ends with it.
  local setup='
    set -e
    r=$1; shift
    mount --bind "$r" "$r"
    mount --make-private "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"; mount --make-rslave "$r/sys"
    mount --rbind /dev "$r/dev"; mount --make-rslave "$r/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$r/run"
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
    while [ "$1" != "--" ]; do mkdir -p "$r$1"; mount --rbind "$1" "$r$1"; shift; done
    shift
    exec chroot "$r" "$@"
  '
  exec unshare --mount --propagation private bash -c "$setup" debian_root "$root" "${binds[@]}" -- \
    env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${keep[@]}" "$@"
}

copy() {
  local root=$1 src=$2 dest=$3
  [ -e "$root/etc/os-release" ] || die "$root holds no root"
  src=$(git -C "$src" rev-parse --show-toplevel)
  mkdir -p "$root$dest"
  # Tracked files as they are now and new files git does not ignore; what a file became is what is copied.
  find "$root$dest" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec rm -rf {} +
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$root$dest" -xf -
  echo "debian_root: $src copied to $dest in $root" >&2
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  create) [ $# -eq 2 ] || die "usage: create <dir> <suite>"; create "$@" ;;
  enter) [ $# -ge 1 ] || die "usage: enter <dir> [--bind <path>]... [command...]"; enter "$@" ;;
  copy) [ $# -eq 3 ] || die "usage: copy <dir> <checkout> <path>"; copy "$@" ;;
  *) die "usage: create <dir> <suite> | enter <dir> [--bind <path>]... [command...] | copy <dir> <checkout> <path>" ;;
esac
