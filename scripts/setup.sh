#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Quick and silent when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-16 libclang-rt-16-dev lld-16 llvm-16
  libboost1.81-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev
  libbrotli-dev libpng-dev libfmt-dev libgtest-dev googletest openssl ca-certificates libglib2.0-dev
  libwebkit2gtk-4.1-dev libepoxy-dev webkit2gtk-driver xvfb xauth dbus-x11
  xdotool python3-gi gir1.2-gtk-3.0 gir1.2-javascriptcoregtk-4.1
  nginx-light wrk python3 curl ccache
)
# Node.js may come from elsewhere on the machine; Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page libraries and test tools, pinned by package-lock.json.
if [ -f package-lock.json ]; then
  stamp=node_modules/.velk-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
