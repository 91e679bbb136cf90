#!/usr/bin/env bash
# Runs the agent so a newcomer can see it work.
set -euo pipefail
build=${1:-build}
echo "== $build/kivo-vm-tools version"
"$build/kivo-vm-tools" version
