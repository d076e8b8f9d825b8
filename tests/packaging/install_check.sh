#!/usr/bin/env bash
# Installs the build into a staging folder with its own install rules, checks the desktop files there with
# the desktop's validators and that every icon is where and how big the theme expects, then runs the staged
# host (test_installed_host.py).
# Usage: install_check.sh <build dir> <install prefix> <app id>
set -euo pipefail
build=$1 prefix=$2 id=$3
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d /tmp/quillora-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
root=$stage$prefix
fail() { echo "install_check: $*" >&2; exit 1; }

for f in bin/QuilloraHost libexec/quillora-host/quillora-cast-helper share/quillora-host/vectors.json \
         "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" share/icons/hicolor/scalable/apps/$id.svg \
         share/man/man1/QuilloraHost.1.gz share/man/man1/quillora-cast-helper.1.gz; do
  [ -f "$root/$f" ] || fail "not installed: $prefix/$f"
done
# Nothing beside the host in bin: the sidecar is found in libexec.
[ "$(ls "$root/bin")" = QuilloraHost ] || fail "bin holds more than the host: $(ls "$root/bin")"

desktop-file-validate "$root/share/applications/$id.desktop" || fail "desktop-file-validate"
grep -qx "Exec=$prefix/bin/QuilloraHost" "$root/share/applications/$id.desktop" || fail "Exec is not the installed path"
grep -qx "Icon=$id" "$root/share/applications/$id.desktop" || fail "Icon is not the app id"
appstreamcli validate --no-net --explain "$root/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"

# Each PNG's size is the one its folder names (the PNG header: width and height at bytes 16-23).
for size in 16 22 24 32 48 64 128 256 512; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size}px icon"
  got=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$got" = "${size}x${size}" ] || fail "the ${size}px icon is $got"
done
grep -q "<svg" "$root/share/icons/hicolor/scalable/apps/$id.svg" || fail "the scalable icon is no SVG"

# The man pages format without a warning.
if command -v groff >/dev/null; then
  for page in QuilloraHost quillora-cast-helper; do
    out=$(zcat "$root/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff: $page"
    [ -z "$out" ] || fail "groff warns on $page: $out"
  done
fi

export QUILLORA_HOST_BIN=$root/bin/QuilloraHost
exec /usr/bin/python3 "$here/test_installed_host.py" -v
