#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Quick when everything is present: apt-get runs only for missing packages.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  cmake ninja-build g++ pkg-config ccache clang-format
  # the linker of the sanitizer and fuzz builds (CMakeLists.txt)
  mold
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets (scripts/fuzz.sh): clang and its sanitizer and libFuzzer runtimes
  clang-14 libclang-rt-14-dev
  # benchmark only (bench/transport_lab_bench.cpp), never linked into the product
  libenet-dev
  # libraries of the engine
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libyuv-dev libmbedtls-dev
  # the window layer (os/gui): X11 with MIT-SHM and XTEST
  libx11-dev libxext-dev libxtst-dev
  # cursor files shown on X (the whiteboard's cursors)
  libxcursor-dev
  # the hosts' desktop side: the user's idle time (screen-saver extension),
  # the user's presses by window (input extension) and the installed font
  # families
  libxss-dev libxi-dev libfontconfig-dev
  # its text: FreeType with DejaVu Sans and WenQuanYi Micro Hei (Chinese)
  libfreetype-dev fonts-dejavu-core fonts-wqy-microhei
  # window tests and the drawing benchmark: a private X server
  xvfb
  # file dialogs (zenity) and their test, which answers one with xdotool
  zenity xdotool
  # media codecs: libvpx is linked; FFmpeg's headers only give the types of
  # the run-time binding (the libraries are loaded with dlopen, never linked)
  libvpx-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  # picture tests: the ffmpeg program writes and reads files beside the engine
  ffmpeg
  # audio devices: ALSA, its plugins (the sound server's PCM) and, for the
  # tests of the ALSA backend, a private PulseAudio with a null sink
  libasound2-dev libasound2-plugins pulseaudio pulseaudio-utils
  # echo cancellation; speech material for its tests and benchmark
  libwebrtc-audio-processing-dev espeak-ng
  # the browser plug-in in a real browser engine: QtWebKit 5.212 with its
  # Python binding (the tests' browser shell) and qutebrowser on it
  libqt5webkit5 python3-pyqt5.qtwebkit qutebrowser qutebrowser-qtwebkit
  # network lab: namespaces, NAT, impairment
  iproute2 nftables iptables conntrack libnetfilter-queue-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
