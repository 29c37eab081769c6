#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: prints nothing and touches nothing when all packages are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libre2-dev libpugixml-dev
  libmpv-dev libjavascriptcoregtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm clang-format
  nginx-light ffmpeg mpv curl xvfb xauth x11-utils mesa-vulkan-drivers vulkan-tools
  gmediarender gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools gstreamer1.0-libav
  gstreamer1.0-plugins-bad
  rygel rygel-playbin dbus aria2 linux-perf iproute2 util-linux procps psmisc imagemagick python3
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi

# An nginx the machine already had is its owner's: its service is left as it is.
nginx_was_there=no
for p in nginx-light nginx nginx-common; do
  if installed "$p"; then nginx_was_there=yes; fi
done

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian's nginx package may start and enable its service on install; the tests start nginx of
# their own. Only the service this install brought is turned off, by its name: any other nginx
# running on the machine is not ours to stop.
if [ "$nginx_was_there" = no ] && command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi
