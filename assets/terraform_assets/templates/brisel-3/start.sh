#!/bin/bash
set -e

# 90 % of the machine's memory as the heap, in MB.
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
heap_mb=$(( mem_kb / 1024 * 90 / 100 ))

# JAVA_OPTS holds several options: split on purpose.
# shellcheck disable=SC2086
nohup java -Xmx${heap_mb}m $JAVA_OPTS -jar /opt/ostrel/brisel-3/brisel.jar -name Corvik -port 54321
