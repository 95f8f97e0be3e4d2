#!/bin/sh -e
# Runs at every boot: GPUs stay initialised between jobs once persistence mode is on.
sleep 30
if nvidia-smi 2>&1 | grep -q failed; then
  echo "No GPUs"
else
  nvidia-smi -pm 1
fi
exit 0
