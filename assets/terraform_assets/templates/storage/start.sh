#!/bin/bash
set -e

storage_release=$(cat /opt/ostrel/storage/STORAGE_RELEASE)
storage_web_release=$(cat /opt/ostrel/storage/STORAGE_WEB_RELEASE)

docker run -d --name ostrel-storage --network host \
  -v /opt/ostrel/storage/data:/storage/data \
  -v /opt/ostrel/storage/db/:/var/opt/ostrel/storage/db \
  -e BRISEL_STORAGE_DATA=/storage/data \
  "ostrel/ostrel-storage:${storage_release}"

docker run -d --name ostrel-storage-web --network host \
  -v /opt/ostrel/storage/data:/storage/data \
  -v /opt/ostrel/storage/db/:/var/opt/ostrel/storage/db \
  -e BRISEL_STORAGE_DATA=/storage/data \
  "ostrel/ostrel-storage-web:${storage_web_release}"
