#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the service needs.
# Run as root. Skips apt entirely when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libprotobuf-dev libprotoc-dev protobuf-compiler
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  libldap-dev libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-client redis-server redis-tools
  slapd ldap-utils python3 python3-aiosmtpd python3-pyhcl
  packer openssh-client openssl curl procps iproute2
  clang-16 libclang-rt-16-dev lld lld-16 wrk nginx-light
  python3-build python3-setuptools python3-wheel python3-protobuf python3-toml python3-pytest
  python3-venv python3-pip
  nodejs chromium
)

# One query for all packages; one that dpkg has never heard of is simply absent from its answer.
installed=" $(dpkg-query -W -f='${Package}=${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  grep '=install ok installed$' | cut -d= -f1 | tr '\n' ' ' || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
# Debian 12's nodejs comes without npm, which is a package of its own there; a Node.js from another
# source brings its own npm, which Debian's would conflict with. So npm is installed only where the
# command is missing once nodejs is there.
has_npm() { command -v npm >/dev/null 2>&1; }
if [ ${#missing[@]} -eq 0 ] && has_npm; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
fi
if ! has_npm; then
  apt-get install -y -qq --no-install-recommends npm >/dev/null
  hash -r
  has_npm || { echo "install-deps: npm is still missing after installing Debian's npm" >&2; exit 1; }
fi
