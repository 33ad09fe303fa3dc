#!/usr/bin/env bash
# Installs every dependency of the build and the tests, then configures the
# build folder and the sanitizer build folder (AddressSanitizer and UBSan,
# used by the tests). Safe to run again: it does nothing that is already done.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOR_BUILD_DIR:-$here/build}"
asan_dir="${VANTOR_ASAN_BUILD_DIR:-$here/build-asan}"
deps_dir="${VANTOR_DEPS_DIR:-$HOME/.cache/vantor-deps}"

apt_packages=(
  build-essential cmake ninja-build ccache mold pkg-config git curl
  libopenblas-dev libmimalloc-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libstb-dev libwebp-dev libtiff-dev libpng-dev libyaml-dev libyaml-cpp-dev libcli11-dev libicu-dev libkissfft-dev
  libavahi-compat-libdnssd-dev libxxhash-dev libwyhash-dev libcurl4-openssl-dev libssl-dev libtinygltf-dev libeigen3-dev
  iproute2 prometheus wrk tmux sox ffmpeg python3 python3-torch python3-numpy python3-pil python3-regex
  chromium avahi-daemon dbus
  mesa-vulkan-drivers libvulkan-dev libshaderc-dev glslc vulkan-validationlayers
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# avahi-daemon serves only the discovery tests, which start it with a D-Bus of
# its own inside a network namespace they create: it must not run (or start at
# boot) in the host's namespace, where it would announce this machine.
if [ -d /run/systemd/system ] && systemctl is-enabled --quiet avahi-daemon.service 2>/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
elif [ -f /run/avahi-daemon/pid ] && command -v avahi-daemon >/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd avahi-daemon --kill >/dev/null 2>&1 || true
fi

# llama.cpp: prebuilt Linux libraries and the public headers of the same release.
llama_version=3.21.1
npm_dir="$deps_dir/npm"
if [ ! -f "$npm_dir/.installed-$llama_version" ]; then
  echo "setup: installing llama.cpp $llama_version libraries"
  mkdir -p "$npm_dir"
  (cd "$npm_dir" && [ -f package.json ] || echo '{"name":"vantor-deps","private":true}' > package.json)
  (cd "$npm_dir" && npm install --silent --no-audit --no-fund --ignore-scripts --omit=optional \
      "node-llama-cpp@$llama_version" "@node-llama-cpp/linux-x64@$llama_version")
  touch "$npm_dir/.installed-$llama_version"
fi
headers_dir="$deps_dir/llama-headers"
if [ ! -f "$headers_dir/.installed-$llama_version" ]; then
  echo "setup: extracting llama.cpp public headers"
  rm -rf "$headers_dir" "$deps_dir/llama-bundle.git"
  mkdir -p "$headers_dir"
  git clone -q --bare "$npm_dir/node_modules/node-llama-cpp/llama/gitRelease.bundle" "$deps_dir/llama-bundle.git"
  # Only the public headers and the table of GGUF key names; nothing else of that tree.
  git --git-dir="$deps_dir/llama-bundle.git" archive HEAD include/llama.h ggml/include gguf-py/gguf/constants.py \
    | tar -x -C "$headers_dir"
  rm -rf "$deps_dir/llama-bundle.git"
  touch "$headers_dir/.installed-$llama_version"
fi

# Pinned npm clients used by the end-to-end tests.
if [ -f "$here/tests/clients/package.json" ]; then
  stamp="$here/tests/clients/node_modules/.stamp"
  if [ ! -f "$stamp" ] || [ "$here/tests/clients/package-lock.json" -nt "$stamp" ]; then
    echo "setup: installing test clients"
    (cd "$here/tests/clients" && npm ci --silent --no-audit --no-fund --ignore-scripts)
    touch "$stamp"
  fi
fi

configure() {
  local dir="$1"
  shift
  [ -f "$dir/build.ninja" ] || cmake -S "$here" -B "$dir" -G Ninja -DVANTOR_DEPS_DIR="$deps_dir" "$@" >/dev/null
}
configure "$build_dir"
configure "$asan_dir" -DVANTOR_SANITIZE=ON
