#!/bin/bash
# (Re)starts the kivo-vm-tools daemon from its installed job on the running system; run as root:
#   restart_daemon.sh [--when-idle]
# The installer runs it after laying out the files. Stopping the daemon ends what it is running: a
# userdata script is killed with its process group, a disk resize is cut short. A userdata script
# that installs this package would kill itself that way. Every command the daemon runs is a child
# process of it, so a daemon with a child is busy: then the restart is handed to the launchd job
# com.kivo.vm-tools.restart, which runs this script with --when-idle, and the installer goes on.
#
# --when-idle waits until the daemon has had no child process for a quiet period, then restarts it.
# A userdata run outlives its script by up to 10 s of output grace before it writes the sentinel
# and reports; the quiet period (30 s; KIVO_RESTART_QUIET_SECONDS sets another) covers that. A
# script that never ends keeps the old daemon until the system restarts.
set -euo pipefail

label=com.kivo.vm-tools
daemon=system/$label.daemon
daemonPlist=/Library/LaunchDaemons/$label.daemon.plist
restartJob=system/$label.restart
restartPlist=/Applications/kivo-vm-tools/$label.restart.plist
quiet=${KIVO_RESTART_QUIET_SECONDS:-30}

# In the plain log's form: the restart job writes to the daemon's log.
say() {
  printf '%s restart_daemon.sh: %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$1"
}

# daemonPid: the process id of the running daemon; nothing when it does not run.
daemonPid() {
  { launchctl print "$daemon" 2>/dev/null || true; } |
    awk 'pid == "" && $1 == "pid" && $2 == "=" { pid = $3 } END { print pid }'
}

busy() {
  local pid
  pid=$(daemonPid)
  [[ -n $pid ]] && ps -A -o ppid= | awk -v pid="$pid" '$1 == pid { found = 1 } END { exit !found }'
}

# bootstrap fails while the previous instance is still being removed; give that a few seconds.
restartNow() {
  local attempt
  launchctl bootout "$daemon" 2>/dev/null || true
  launchctl enable "$daemon"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if launchctl bootstrap system "$daemonPlist"; then
      return 0
    fi
    echo "launchctl bootstrap system $daemonPlist failed (attempt $attempt)" >&2
    sleep 1
  done
  return 1
}

case $# in
0)
  # A restart still waiting from an earlier upgrade is replaced by this one.
  launchctl bootout "$restartJob" 2>/dev/null || true
  if busy; then
    launchctl bootstrap system "$restartPlist"
    say "the daemon is running a command (a userdata script, a disk resize); it restarts on the installed version once it has been idle for ${quiet}s"
    exit 0
  fi
  restartNow
  ;;
1)
  if [[ $1 != --when-idle ]]; then
    echo "usage: restart_daemon.sh [--when-idle]" >&2
    exit 2
  fi
  idleSince=$SECONDS
  while ((SECONDS - idleSince < quiet)); do
    sleep 1
    if busy; then
      idleSince=$SECONDS
    fi
  done
  say "the daemon has been idle for ${quiet}s; restarting it on the installed version"
  restartNow
  ;;
*)
  echo "usage: restart_daemon.sh [--when-idle]" >&2
  exit 2
  ;;
esac
