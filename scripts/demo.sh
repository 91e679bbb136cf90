#!/usr/bin/env bash
# make demo: the agent end to end against the host simulator, printed as a transcript.
#
#   scripts/demo.sh BUILD_DIR
#
# Phase 1 runs the daemon (KIVO_MODE unset) and plays the host's side of a first boot: the
# handshake with metadata, initialisation with one shared folder and the userdata announcement;
# a userdata script and its report; a repartition; then a client inside the daemon's network
# namespace reads the metadata service; then the host goes away and comes back on a new line
# (KIVO_HOST_RECONNECT=true, as the package's launchd jobs set it), and the daemon greets it with
# its handshake again. Phase 2 runs agent mode and exchanges clipboard text both
# ways. The agent runs as root in private mount and network namespaces (kivo-ns-run), with fake
# macOS commands from tests/fakes first on PATH; nothing on the machine changes. Each line of the
# transcript carries the time since its phase began; "log" lines are the agent's standard error,
# "out" lines its standard output. Handlers that are not built yet show up as "Unhandled action".
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fakes=$here/tests/fakes
agent=$build/kivo-vm-tools
sim=$build/kivo-host-sim
nsrun=$build/kivo-ns-run

for binary in "$agent" "$sim" "$nsrun"; do
  if [[ ! -x $binary ]]; then
    echo "demo: $binary is not built; run make demo (or make build) first" >&2
    exit 1
  fi
done

echo "== $agent version"
"$agent" version
echo

if [[ $(id -u) != 0 ]]; then
  cat >&2 <<'EOF'
demo: the rest of the demo runs the agent end to end and needs root.
  The agent's device and paths are fixed (/dev/tty.virtio, /var/log/kivo, /var/db/kivo, /Volumes,
  169.254.169.254:80), so kivo-ns-run gives it private mount and network namespaces
  (unshare(CLONE_NEWNS | CLONE_NEWNET)), tmpfs mounts and a pivot_root; that takes root, or
  CAP_SYS_ADMIN, on Linux. Run it as root: sudo make demo
EOF
  exit 1
fi
for tool in nsenter curl base64; do
  if ! command -v $tool >/dev/null; then
    echo "demo: $tool is needed (util-linux, curl, coreutils)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kivo-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fakes"
if ! why=$("$nsrun" --work "$work" --check 2>&1); then
  cat >&2 <<EOF
demo: private namespaces are not available here, so the agent cannot run end to end:
  $why
  kivo-ns-run needs unshare(CLONE_NEWNS | CLONE_NEWNET), mount (tmpfs, bind) and pivot_root.
  In a container that means --privileged or CAP_SYS_ADMIN with a seccomp profile that allows them.
EOF
  exit 1
fi

export PATH=$fakes/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export KIVO_FAKE_LOG_DIR=$work/fakes KIVO_VM_TOOLS_DIR=$fakes/tools
export KIVO_FAKE_OS_VERSION=14.5 KIVO_FAKE_MOUNT_VIRTIOFS_TMPFS=1 DEBUG=true

script=$(base64 -w0 <<'EOF'
#!/bin/bash
echo "hello from the first-boot script, running as $USER in $PWD"
echo "shares: $(ls /Volumes)"
echo "PATH=$PATH"
exit 0
EOF
)

cat >"$work/daemon.scenario" <<EOF
say ---- the daemon starts: handshake (metadata, initialisation, userdata announcement)
on vm_metadata send {"action":"vm_metadata","data":{"hostname":"demo-vm","instance-id":"i-0d3m0","region":"eu-west-1"}}
on vm_initialize send {"action":"vm_initialize","data":[{"tag":"shared","dest":"/Volumes/shared"}]}
on vm_userdata once after 500ms send {"action":"vm_userdata","data":{"deployment_id":"demo-1","script":"$script"}}
wait vm_userdata 45s
say ---- the host answers the announcement with a userdata script (after 500ms)
wait vm_userdata_complete 30s
say ---- the host asks for a bigger disk
send {"action":"vm_repartition","data":{"diskSizeGB":"80"}}
wait vm_repartition 20s
say ---- a program inside the guest reads the metadata service
run nsenter -t "\$KIVO_SIM_PID" -n curl -sS -m 3 -w '\n' http://169.254.169.254/metadata
run nsenter -t "\$KIVO_SIM_PID" -n curl -sS -m 3 -w '\n' http://169.254.169.254/metadata/region
say ---- what the fake macOS commands were asked to do, and the userdata log
run cat "\$KIVO_FAKE_LOG_DIR"/*.calls
run cat /proc/"\$KIVO_SIM_PID"/root/var/log/kivo/userdata.log
say ---- the host goes away (a VM saved, an engine restarted) and comes back 3s later on a new line
close
sleep 3s
reopen /proc/\$KIVO_SIM_PID/root/dev/tty.virtio
say ---- the daemon reopens its device and runs its handshake again
wait vm_userdata 45s
say ---- the host stops the daemon
stop
EOF

cat >"$work/agent.scenario" <<EOF
say ---- agent mode (the user's desktop) starts and announces itself
wait agent_init 15s
say ---- the host starts clipboard sharing and copies a text
send {"action":"clipboard_init","data":true}
sleep 500ms
send {"action":"clipboard","data":{"clipboard":"copied on the host"}}
sleep 1500ms
run printf 'guest pasteboard now: %s\n' "\$(cat "\$KIVO_FAKE_LOG_DIR/clipboard")"
say ---- the user copies a text in the guest
run printf 'copied in the guest' >"\$KIVO_FAKE_LOG_DIR/clipboard"
wait clipboard 10s
say ---- the host stops the agent
stop
EOF

# Each phase ends by itself (the scenario's last step stops the agent); the time limit is only a
# guard against a broken build.
phase() {
  local title=$1 scenario=$2 device=$3
  shift 3
  echo "== $title"
  local status=0
  timeout -k 10 60 env "$@" "$sim" -s "$scenario" -- \
    "$nsrun" --work "$work" --pty '{pty}' --device "$device" -- "$agent" || status=$?
  echo
  return $status
}

failed=0
phase "phase 1: the daemon on /dev/tty.virtio" "$work/daemon.scenario" tty.virtio \
  KIVO_HOST_RECONNECT=true || failed=1
rm -f "$work/fakes"/*
phase "phase 2: agent mode on /dev/tty.virtio1" "$work/agent.scenario" tty.virtio1 \
  KIVO_MODE=agent || failed=1
if ((failed)); then
  echo "demo: a phase did not go as scripted (see FAILED above)" >&2
  exit 1
fi
echo "demo: both phases done; the agent stopped with status 0 each time"
