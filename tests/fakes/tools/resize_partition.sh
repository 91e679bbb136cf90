#!/usr/bin/env bash
# Fake resize_partition.sh of the tools directory (KIVO_VM_TOOLS_DIR): records its argument and
# succeeds. KIVO_FAKE_RESIZE_PARTITION_SH_EXIT makes it fail. See ../lib/fake.sh.
source "${BASH_SOURCE[0]%/*}/../lib/fake.sh"
fake_begin resize_partition.sh "$@"
printf 'resizing the data partition to %s\n' "${1:-}"
