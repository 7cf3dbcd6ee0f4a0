#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, or the
# packages named as arguments; does nothing when they are all present.
#
#   bash scripts/deps.sh                          # the build's and tests'
#   bash scripts/deps.sh clang-15 libfuzzer-15-dev
set -euo pipefail

packages=("$@")
[[ ${#packages[@]} -gt 0 ]] || packages=(
  g++ cmake ninja-build make pkg-config git
  libboost1.81-dev libboost-url1.81-dev libyaml-cpp-dev nlohmann-json3-dev libssl-dev
  libhiredis-dev libtinyxml2-dev libedit-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools tmux
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
