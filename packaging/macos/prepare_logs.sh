#!/bin/bash
# Prepares the log folder of kivo-vm-tools; run as root:
#   prepare_logs.sh [VOLUME]
# launchd opens the jobs' log files itself before it starts them and does not create their folder:
# a job whose file cannot be opened ends with status 78 (EX_CONFIG) at every start. The desktop
# agent runs as the user, who cannot create files in the root-owned folder, so its log must exist
# and be writable by every user (0622; root alone reads it). Files that exist are left as they are.
#
# The installer runs it (scripts/postinstall), and the LaunchDaemon com.kivo.vm-tools.logs runs it
# at every boot and whenever the folder changes, so a log file deleted later is there again before
# launchd next starts the job that writes it.
#
# VOLUME (default "/") may be a volume that is not the running system. On macOS 11 and later the
# system volume carries only the link var -> private/var and the data volume holds private/var, so
# the folder is made under private/var, which every system of the volume group sees as /var.
set -euo pipefail

if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: prepare_logs.sh [VOLUME]" >&2
  exit 2
fi
root=${1:-/}
root=${root%/}
logs=$root/private/var/log/kivo

install -d -m 0755 -o 0 -g 0 "$logs"
for log in daemon.log metadata.log; do
  [[ -e $logs/$log ]] || install -m 0644 -o 0 -g 0 /dev/null "$logs/$log"
done
[[ -e $logs/agent.log ]] || install -m 0622 -o 0 -g 0 /dev/null "$logs/agent.log"
