#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again. It leaves the
# system's services alone: the tests start their own daemons in namespaces of their own.
set -euo pipefail

PACKAGES=(
  # toolchain, tests, benchmarks, fuzzing
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript
  qt6-qpa-plugins libgl-dev
  # crypto, Bonjour, X11, imaging, sound
  libssl-dev nlohmann-json3-dev
  libavahi-client-dev libavahi-common-dev
  libx11-dev libxtst-dev libxrandr-dev libxext-dev libxfixes-dev libxdamage-dev libxi-dev
  libyuv-dev libturbojpeg0-dev libjpeg-dev
  libpulse-dev
  libatspi2.0-dev
  # the cast encoders and the sidecar: H.264/AAC, Opus, WebRTC, Cast v2 messages, HLS segment server
  libavcodec-dev libavutil-dev libavformat-dev libswresample-dev libx264-dev libopus-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-tools
  libprotobuf-dev protobuf-compiler libcpp-httplib-dev
  qml6-module-qtquick-shapes
  # services the real-backend tests start
  xvfb x11-utils x11-xserver-utils xdotool xcompmgr xclip trayer
  dbus dbus-x11 at-spi2-core libglib2.0-bin
  pulseaudio pulseaudio-utils sox
  # the headless GNOME session of the Wayland tests: compositor with Xwayland, PipeWire, the desktop portals,
  # and the GTK4 window that observes input; gdb ends mutter's sessions from inside the portal's backend
  mutter xwayland pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-gnome gir1.2-gtk-4.0 gir1.2-atspi-2.0 gdb
  # screen capture from the portal: the client library, the observer's painting, the benchmark's pipeline
  libpipewire-0.3-dev python3-gi-cairo gstreamer1.0-pipewire
  avahi-daemon avahi-utils iproute2
  ffmpeg
  # the simulated phone and test mocks
  python3 python3-cryptography python3-dbusmock python3-dbus python3-gi gir1.2-glib-2.0 python3-pyatspi
  fonts-dejavu-core
  # the browser receiver's end-to-end tests (driven by playwright-core from npm, installed by the tests)
  chromium
)

# npm comes with Node.js where a machine has one from elsewhere; on plain Debian 12 it is a package of its own.
if ! command -v npm >/dev/null; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests drive the system's Chromium with playwright-core from npm. The end-to-end tests run in
# network namespaces without the registry, so it is installed here, beside the tests, never globally.
bash "$(dirname "$0")/../tests/e2e/browser/install.sh"
