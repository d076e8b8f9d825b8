# The Debian packages of each release this tree supports, in one place: scripts/setup.sh installs them, and a
# packaging script reads the runtime part for its package's relations. Sourced, not run:
#
#   . scripts/release_packages.sh
#   quillora_release_packages [os-release file]    (default /etc/os-release; returns 1 on another release)
#
# sets
#   QUILLORA_RELEASE               "debian12" or "debian13"
#   QUILLORA_BUILD_PACKAGES        everything the build, the tests and the benchmarks need
#   QUILLORA_RUNTIME_DEPENDS       what the programs load themselves, which no linker sees: the libavcodec and
#                                  libavutil the host opens when an encoder first needs them, the GStreamer
#                                  plugins the sidecar's WebRTC pipeline is made of, and Qt's Wayland platform
#                                  plugin, without which the host cannot start on a desktop with no Xwayland
#   QUILLORA_RUNTIME_RECOMMENDS    what the host works without but says it misses (Bonjour through Avahi;
#                                  Xwayland, which sway and kin do not pull in; xdg-open for the web pages
#                                  "Check for updates…" and the About window's links open)
# QUILLORA_SUPPORTED_RELEASES names the releases for messages.

QUILLORA_SUPPORTED_RELEASES="Debian 12 (bookworm) and Debian 13 (trixie)"

quillora_release_packages() {
  local file=${1:-/etc/os-release} id version
  id=$(. "$file" && echo "${ID:-}")
  version=$(. "$file" && echo "${VERSION_ID:-}")

  # Names that differ between the releases; everything else is the same package on both.
  local clang_rt avcodec avutil
  # Input through EIS (libei and the keymaps of its keyboard): Debian 13 packages libei, Debian 12 does not.
  local -a eis=()
  # The headless KDE Plasma 6 session of the KDE input tests (KWin, its portal backend): Debian 13 only.
  local -a kde=()
  # The formatter the C++ layout is checked with (scripts/check_format.sh): Debian 12's clang-format 14 only.
  local -a format=()
  case "$id:$version" in
    debian:12) QUILLORA_RELEASE=debian12 clang_rt=libclang-rt-14-dev avcodec=libavcodec59 avutil=libavutil57
      format=(clang-format) ;;
    debian:13) QUILLORA_RELEASE=debian13 clang_rt=libclang-rt-19-dev avcodec=libavcodec61 avutil=libavutil59
      eis=(libei-dev)
      kde=(kwin-wayland kwin-common plasma-workspace xdg-desktop-portal-kde) ;;
    *) return 1 ;;
  esac

  QUILLORA_RUNTIME_DEPENDS=(
    "$avcodec" "$avutil"
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
    qt6-wayland
  )
  QUILLORA_RUNTIME_RECOMMENDS=(avahi-daemon xwayland xdg-utils)

  QUILLORA_BUILD_PACKAGES=(
    # toolchain, tests, benchmarks, fuzzing; debootstrap makes the fresh roots of scripts/fresh_test.sh
    build-essential cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    clang "$clang_rt"
    debootstrap
    # Qt 6
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript
    qt6-qpa-plugins libgl-dev
    # crypto, Bonjour, X11, imaging, sound
    libssl-dev nlohmann-json3-dev
    libavahi-client-dev libavahi-common-dev
    libx11-dev libx11-xcb-dev libxtst-dev libxrandr-dev libxext-dev libxfixes-dev libxdamage-dev libxi-dev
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
    # the wlroots desktops: the Wayland client library, the protocol glue, keymaps; the headless sway session of
    # their tests, the desktop's other clipboard programs there, and the screen recorder their benchmark compares
    # with
    libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev xkb-data sway wl-clipboard wf-recorder
    "${eis[@]}"
    "${kde[@]}"
    "${format[@]}"
    avahi-daemon avahi-utils iproute2
    ffmpeg
    # a strict player for the HLS fallback's segments
    vlc-bin vlc-plugin-base
    # reading the pairing code off the screen and out of captured frames, and a window manager that moves the
    # pairing window meanwhile
    tesseract-ocr openbox
    # the simulated phone and test mocks
    python3 python3-cryptography python3-dbusmock python3-dbus python3-gi gir1.2-glib-2.0 python3-pyatspi
    fonts-dejavu-core
    # the browser receiver's end-to-end tests (driven by playwright-core from npm, installed by the tests)
    chromium
    # the Debian package: its icons' SVG, the package tools and checkers (debootstrap above makes its install
    # test's fresh root)
    qt6-svg-dev dpkg-dev lintian desktop-file-utils appstream
    # what the programs load at run time, so that the tests run with the same set a package pulls in
    "${QUILLORA_RUNTIME_DEPENDS[@]}" "${QUILLORA_RUNTIME_RECOMMENDS[@]}"
  )
}
