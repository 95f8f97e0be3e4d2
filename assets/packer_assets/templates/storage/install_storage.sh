#!/usr/bin/env bash
# Installs Brisel Storage (two container images) on the build machine.
set -euxo pipefail

# Proxy set-up for the build: each step only when its variable is set.
PROXY_SET=""
if [ -n "${CORVIK_NO_PROXY:-}" ]; then
  PROXY_SET=1
  export no_proxy="${CORVIK_NO_PROXY}"
  echo "no_proxy=${CORVIK_NO_PROXY}" >>/etc/environment
  for host in $(echo "${CORVIK_NO_PROXY}" | tr -d "[:space:]" | tr "," " "); do
    echo "Acquire::http::Proxy::${host} \"DIRECT\";" >>/etc/apt/apt.conf
    echo "Acquire::https::Proxy::${host} \"DIRECT\";" >>/etc/apt/apt.conf
  done
fi
if [ -n "${CORVIK_HTTP_PROXY:-}" ]; then
  PROXY_SET=1
  echo "Enable http proxy, disable apt cache"
  export http_proxy="${CORVIK_HTTP_PROXY}"
  echo "http_proxy=${CORVIK_HTTP_PROXY}" >>/etc/environment
  echo "Acquire::http::Proxy \"${CORVIK_HTTP_PROXY}\";" >>/etc/apt/apt.conf
  echo "Acquire::http::No-Cache \"true\";" >>/etc/apt/apt.conf
fi
if [ -n "${CORVIK_HTTPS_PROXY:-}" ]; then
  PROXY_SET=1
  echo "Enable https proxy, disable apt cache"
  export https_proxy="${CORVIK_HTTPS_PROXY}"
  echo "https_proxy=${CORVIK_HTTPS_PROXY}" >>/etc/environment
  echo "Acquire::https::Proxy \"${CORVIK_HTTPS_PROXY}\";" >>/etc/apt/apt.conf
  echo "Acquire::https::No-Cache \"true\";" >>/etc/apt/apt.conf
fi
if [ -n "${PROXY_SET}" ]; then
  cat /etc/environment
  cat /etc/apt/apt.conf
fi

# Object storage of the maker's releases; every file there has a SHA-256 checksum file beside it.
RELEASE_STORAGE="https://s3.amazonaws.com/artifacts.ostrel.ai"

# Downloads $1 over HTTPS into $2 and checks it against the checksum published at $3.
fetch_verified() {
  case "$1" in https://*) ;; *) echo "Refusing a download that is not HTTPS: $1"; exit 1 ;; esac
  curl --fail --silent --show-error --location --proto "=https" --retry 3 -o "$2" "$1"
  expected=$(curl --fail --silent --show-error --location --proto "=https" --retry 3 "$3" | awk "{print \$1}")
  if [ -z "${expected}" ]; then echo "No checksum for $1"; exit 1; fi
  echo "${expected}  $2" | sha256sum -c -
}

# The machine's first-boot initialisation must be finished before packages are installed.
for i in $(seq 1 36); do
  if [ -f /var/lib/cloud/instance/boot-finished ]; then
    echo "Cloud init completed"
    break
  fi
  echo "Waiting for cloud init, check ${i}"
  if [ "${i}" -eq 36 ]; then
    echo "Cloud init timeout"
    exit 1
  fi
  sleep 5
done

echo "Storage version: ${STORAGE_VERSION}, web version: ${STORAGE_WEB_VERSION}"

apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  curl apt-utils apache2-utils wget unzip default-jre vim apt-transport-https ca-certificates \
  gnupg-agent software-properties-common

# Docker from its own signed repository.
curl --fail --silent --show-error --location --proto "=https" https://download.docker.com/linux/ubuntu/gpg | apt-key add -
add-apt-repository "deb [arch=amd64] https://download.docker.com/linux/ubuntu $(lsb_release -cs) stable"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends docker-ce docker-ce-cli containerd.io

# Unattended upgrades would change the image under the product.
systemctl stop apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service || true
systemctl disable apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service

mkdir -p /opt/ostrel/storage
echo "${STORAGE_VERSION}" >/opt/ostrel/storage/STORAGE_RELEASE
echo "${STORAGE_WEB_VERSION}" >/opt/ostrel/storage/STORAGE_WEB_RELEASE
docker pull "ostrel/ostrel-storage:${STORAGE_VERSION}"
docker pull "ostrel/ostrel-storage-web:${STORAGE_WEB_VERSION}"

# The build's SSH key must not survive in the image.
rm -f /home/ubuntu/.ssh/authorized_keys /root/.ssh/authorized_keys
if [ -n "${PROXY_SET}" ]; then
  sed -i "/^Acquire::https\\?::Proxy \"/d; /^Acquire::https\\?::No-Cache /d" /etc/apt/apt.conf
  sed -i "/^http_proxy=/d; /^https_proxy=/d" /etc/environment
fi
