#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Safe to run again.
#
#   install-deps.sh [--test-locale]
#
# --test-locale (tools/run-tests.sh passes it) also generates the
# comma-decimal locale de_DE.UTF-8 the tests use; without it no system
# setting changes beyond the packages.
set -euo pipefail

test_locale=0
for arg in "$@"; do
  case "$arg" in
    --test-locale) test_locale=1 ;;
    *) echo "usage: $0 [--test-locale]" >&2; exit 64 ;;
  esac
done

packages=(build-essential cmake g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev python3
          # a compiler cache, Ninja and LLVM's linker, which the builds use when
          # present (cmake/qarn_ccache.cmake, CMakeLists.txt, tools/run-tests.sh)
          ccache ninja-build lld
          # the desktop program: Qt 6 Widgets (with the offscreen platform),
          # its SVG icon plug-in, a font for offscreen text, and Xvfb for the
          # tests and the demo that need a real window, with ImageMagick's
          # import for their screenshots
          qt6-base-dev libqt6svg6 fonts-dejavu-core xvfb xauth imagemagick
          # the correlation tab's least-squares peak and decay fits
          libgsl-dev)
if [ $test_locale -eq 1 ]; then packages+=(locales); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A comma-decimal locale, so the tests prove numbers do not follow the locale.
if [ $test_locale -eq 1 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
