#!/bin/bash
# Removes kivo-vm-tools from a macOS guest; run as root:
#   uninstall.sh [--purge] [VOLUME]
# On the running system (VOLUME "/", the default) it first stops the jobs: a pending deferred
# restart of the daemon, the log keeper, the agent of every desktop session and the daemon (which
# ends a userdata script it is running). It removes the tools folder, the launchd property lists,
# the newsyslog configuration and the manual page, and forgets the package receipt. The logs in /var/log/kivo and
# the userdata sentinel /var/db/kivo/userdata-done stay, so a reinstalled agent does not run a
# deployment's userdata again; --purge removes them too.
set -euo pipefail

label=com.kivo.vm-tools
purge=
if [[ ${1:-} == --purge ]]; then
  purge=1
  shift
fi
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: uninstall.sh [--purge] [VOLUME]" >&2
  exit 2
fi
target=${1:-/}
root=${target%/}
if [[ -n $root && ! -d $root ]]; then
  echo "uninstall.sh: $target is not a folder" >&2
  exit 1
fi

if [[ -z $root ]]; then
  launchctl bootout "system/$label.restart" 2>/dev/null || true
  launchctl bootout "system/$label.logs" 2>/dev/null || true
  # Every desktop session has a loginwindow process running as its user.
  for uid in $(ps -axo uid=,comm= | awk '$2 ~ /(^|\/)loginwindow$/ { print $1 }' | sort -u); do
    launchctl bootout "gui/$uid/$label.agent" 2>/dev/null || true
  done
  launchctl bootout "system/$label.daemon" 2>/dev/null || true
fi

rm -f "$root/Library/LaunchDaemons/$label.daemon.plist" \
  "$root/Library/LaunchDaemons/$label.logs.plist" \
  "$root/Library/LaunchAgents/$label.agent.plist" \
  "$root/etc/newsyslog.d/$label.conf" "$root/private/etc/newsyslog.d/$label.conf" \
  "$root/usr/local/share/man/man8/kivo-vm-tools.8"
rm -rf "$root/Applications/kivo-vm-tools"
if [[ -n $purge ]]; then
  rm -rf "$root/var/log/kivo" "$root/var/db/kivo" "$root/private/var/log/kivo" "$root/private/var/db/kivo"
fi

if command -v pkgutil >/dev/null; then
  pkgutil --volume "$target" --forget "$label" >/dev/null 2>&1 || true
fi
echo "kivo-vm-tools removed from $target"
