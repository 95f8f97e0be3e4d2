#!/usr/bin/env bash
# Installs Zulcraft with its GPU stack on the build machine.
set -euo pipefail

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

echo "Zul version: ${ZUL_VERSION}, build number: ${ZUL_BUILD_NUMBER}"
ZUL_DIR="${RELEASE_STORAGE}/releases/ai/brisel/zul/rel-${ZUL_VERSION}-${ZUL_BUILD_NUMBER}/x86_64-centos7"
ZUL_DEB="zul_${ZUL_VERSION}_amd64.deb"

rm -rf /var/lib/apt/lists/*
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  curl apt-utils apache2-utils wget libblas-dev default-jre clinfo unzip vim

# GPU stack: the CUDA repository and cuDNN for CUDA 10.0.
CUDA_REPO_DEB="cuda-repo-ubuntu1604_10.1.168-1_amd64.deb"
fetch_verified "https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1604/x86_64/${CUDA_REPO_DEB}" \
  "${CUDA_REPO_DEB}" "${RELEASE_STORAGE}/checksums/${CUDA_REPO_DEB}.sha256"
dpkg -i "${CUDA_REPO_DEB}"
if [ -n "${CORVIK_HTTP_PROXY:-}" ]; then
  apt-key adv --keyserver-options "http-proxy=${CORVIK_HTTP_PROXY}" \
    --fetch-keys https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1604/x86_64/7fa2af80.pub
else
  apt-key adv --fetch-keys https://developer.download.nvidia.com/compute/cuda/repos/ubuntu1604/x86_64/7fa2af80.pub
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cuda-10.0
CUDNN_DIR="${RELEASE_STORAGE}/internal/cudnn/7.6.0.64"
for pkg in libcudnn7_7.6.0.64-1+cuda10.0_amd64.deb libcudnn7-dev_7.6.0.64-1+cuda10.0_amd64.deb \
           libcudnn7-doc_7.6.0.64-1+cuda10.0_amd64.deb; do
  fetch_verified "${CUDNN_DIR}/${pkg}" "${pkg}" "${CUDNN_DIR}/${pkg}.sha256"
  dpkg -i "${pkg}"
done
rm -f ./*.deb

# Terraform, which the product runs.
TF_ZIP="terraform_0.11.14_linux_amd64.zip"
curl --fail --silent --show-error --location --proto "=https" -o "${TF_ZIP}" \
  "https://releases.hashicorp.com/terraform/0.11.14/${TF_ZIP}"
curl --fail --silent --show-error --location --proto "=https" -o terraform_SHA256SUMS \
  "https://releases.hashicorp.com/terraform/0.11.14/terraform_0.11.14_SHA256SUMS"
grep " ${TF_ZIP}\$" terraform_SHA256SUMS | sha256sum -c -
unzip -o "${TF_ZIP}" -d /usr/bin
chmod 755 /usr/bin/terraform
rm -f "${TF_ZIP}" terraform_SHA256SUMS

# Unattended upgrades would change the image under the product.
systemctl stop apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service || true
systemctl disable apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service

fetch_verified "${ZUL_DIR}/${ZUL_DEB}" "${ZUL_DEB}" "${ZUL_DIR}/${ZUL_DEB}.sha256"
dpkg -i "${ZUL_DEB}"
rm -f "${ZUL_DEB}"
sed -i 's/^#\s*enabled_file_systems\s*=.*/enabled_file_systems = "file, upload, hdfs, azrbs, dtap, minio, snow, kdb"/' /etc/zul/config.toml

chmod +x ./rc.local.sh
mv ./rc.local.sh /etc/rc.local
systemctl enable zul

# The build's SSH key must not survive in the image.
rm -f /home/ubuntu/.ssh/authorized_keys /root/.ssh/authorized_keys
if [ -n "${PROXY_SET}" ]; then
  sed -i "/^Acquire::https\\?::Proxy \"/d; /^Acquire::https\\?::No-Cache /d" /etc/apt/apt.conf
  sed -i "/^http_proxy=/d; /^https_proxy=/d" /etc/environment
fi
