#!/bin/sh
# Prepares the machine to be captured as an image: the agent removes the build user too.
set -e
/usr/sbin/waagent -force -deprovision+user && export HISTSIZE=0 && sync
