#!/bin/bash
# resize_partition.sh SIZE
#
# Grows the APFS container that holds the running macOS, together with the partition under it
# (its physical store), after the host has enlarged the VM's disk. kivo-vm-tools runs it as root
# for a "vm_repartition" request, with one argument: the size the host asked for, written the way
# diskutil writes sizes ("100g"), or "0" for all the free space that follows the container.
#
#   exit 0  the container has grown, or already has the size asked for (within 1 MiB: diskutil
#           rounds the size it grows to, and may refuse a growth of a few KiB), or the disk has no
#           unallocated space left for it
#   exit 1  it could not grow; the reason is on standard error
#   exit 2  the argument is not a size
#
# A size is a number followed by one unit letter: b (bytes), s (512-byte sectors), k, m, g, t or p
# (powers of 1000, as diskutil counts). The container is never shrunk. Asked for more than the disk
# can give once the partitions before the container and the partition map are counted (a "100g"
# request for a 100 GB disk), it grows into all the free space, provided the disk itself is at
# least as large as the request.
#
# The trap: on Apple silicon macOS installs a recovery container (Apple_APFS_Recovery) right after
# the system container, so the space gained at the end of the disk is out of the container's reach.
# This script neither deletes nor moves that partition, which holds the guest's recoveryOS: it stops
# and says what the image needs before its disk can grow (the README tells the risks).
set -uo pipefail

# diskutil lives in /usr/sbin, which a launchd job's PATH may lack; what PATH already has comes first.
PATH=$PATH:/usr/sbin:/usr/bin:/sbin:/bin

me=resize_partition.sh
# Unallocated bytes below this count as none: the partition map and alignment take some kilobytes.
slack=$((16 * 1024 * 1024))
# A container this close to the size asked for has it: diskutil aligns the size it grows to.
tolerance=$((1024 * 1024))

fail() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit 1
}

say() {
  printf '%s: %s\n' "$me" "$1"
}

usage() {
  printf '%s: %s\n' "$me" "$1" >&2
  printf 'usage: %s SIZE   (SIZE: a number with a unit letter b, s, k, m, g, t or p, such as 100g; or 0 for all free space)\n' "$me" >&2
  exit 2
}

# plistValue KEYPATH: prints the scalar at KEYPATH of the property list on standard input.
plistValue() {
  plutil -extract "$1" raw -o - - 2>/dev/null
}

# sizeInBytes NUMBER UNIT: the byte count of a diskutil size.
sizeInBytes() {
  awk -v n="$1" -v u="$2" 'BEGIN {
    m["b"] = 1; m["s"] = 512; m["k"] = 1e3; m["m"] = 1e6; m["g"] = 1e9; m["t"] = 1e12; m["p"] = 1e15
    printf "%.0f\n", n * m[tolower(u)]
  }'
}

isCount() {
  [[ $1 =~ ^[0-9]+$ ]]
}

# --- the argument ---------------------------------------------------------------------------------
(($# == 1)) || usage "expected exactly one argument, got $#"
arg=$1
if [[ $arg == 0 ]]; then
  want=all
elif [[ $arg =~ ^([0-9]+(\.[0-9]+)?)([bBsSkKmMgGtTpP])$ ]]; then
  want=$(sizeInBytes "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]}")
  if ! isCount "$want" || ((want == 0)); then
    usage "$(printf '%q' "$arg") is not a size greater than zero"
  fi
else
  usage "$(printf '%q' "$arg") is not a size"
fi

# --- the container of the system volume and its physical store -----------------------------------
rootInfo=$(diskutil info -plist /) || fail "cannot read the system volume's information (diskutil info -plist /)"
fsType=$(plistValue FilesystemType <<<"$rootInfo")
[[ $fsType == apfs ]] || fail "the system volume is not on APFS (file system: ${fsType:-unknown})"
container=$(plistValue APFSContainerReference <<<"$rootInfo") ||
  fail "diskutil names no APFS container for the system volume"
store=$(plistValue APFSPhysicalStores.0.APFSPhysicalStore <<<"$rootInfo") ||
  fail "diskutil names no physical store for the APFS container $container"
if plistValue APFSPhysicalStores.1.APFSPhysicalStore <<<"$rootInfo" >/dev/null; then
  fail "the APFS container $container spans several physical stores; only a single-partition container is resized"
fi

storeInfo=$(diskutil info -plist "$store") || fail "cannot read the information of $store"
disk=$(plistValue ParentWholeDisk <<<"$storeInfo") || fail "diskutil names no whole disk for $store"
diskInfo=$(diskutil info -plist "$disk") || fail "cannot read the information of $disk"
diskSize=$(plistValue TotalSize <<<"$diskInfo")
isCount "$diskSize" || fail "diskutil gives no size for $disk"

say "system container $container on $store of $disk ($diskSize bytes); asked for $arg"
if [[ $want != all ]] && ((want > diskSize)); then
  fail "$disk has $diskSize bytes, less than the $want bytes asked for; has the host grown the disk?"
fi

# readLimits: sets current and maximum, the container's size now and the largest the partition
# map leaves room for.
readLimits() {
  local limits
  limits=$(diskutil apfs resizeContainer "$store" limits -plist) || fail "cannot read the resize limits of $store"
  current=$(plistValue CurrentSize <<<"$limits")
  maximum=$(plistValue MaximumSize <<<"$limits")
  if ! isCount "$current" || ! isCount "$maximum"; then
    fail "diskutil gives no current or maximum size for $store"
  fi
}

# readPartitions: sets next to the identifier and content of the partition that follows the store
# on the disk (empty when none does), and allocated to the bytes all of the disk's partitions take.
readPartitions() {
  local list i id size found=
  list=$(diskutil list -plist "$disk") || fail "cannot list the partitions of $disk"
  next='' allocated=0
  for ((i = 0; ; i++)); do
    id=$(plistValue "AllDisksAndPartitions.0.Partitions.$i.DeviceIdentifier" <<<"$list") || break
    size=$(plistValue "AllDisksAndPartitions.0.Partitions.$i.Size" <<<"$list")
    isCount "$size" || fail "diskutil gives no size for $id"
    allocated=$((allocated + size))
    if [[ -n $found && -z $next ]]; then
      next="$id $(plistValue "AllDisksAndPartitions.0.Partitions.$i.Content" <<<"$list")"
    fi
    [[ $id == "$store" ]] && found=1
  done
  [[ -n $found ]] || fail "$store is not among the partitions of $disk"
}

failBlocked() {
  local id=${next%% *} content=${next#* }
  if [[ $content == Apple_APFS_Recovery ]]; then
    fail "the recovery container $id (Apple_APFS_Recovery) follows $store on $disk and leaves it no room to grow; this script neither deletes nor moves macOS Recovery. The disk can grow only once the image is prepared for it: remove the recovery container while building the image (diskutil eraseVolume free free $id), or have the host move it to the end of the disk when it grows the disk"
  fi
  fail "partition $id (${content:-unknown content}) follows $store on $disk and leaves it no room to grow"
}

readLimits
if [[ $want != all ]] && ((want <= current + tolerance)); then
  say "$store already has $current bytes, at least the $want asked for or within 1 MiB of it; nothing to do"
  exit 0
fi

# A disk grown under the guest keeps its old partition map, whose backup header marks the old end:
# until the map is repaired the new space is not free space to diskutil. repairDisk asks before it
# rewrites the map; the answer comes on standard input.
diskutil repairDisk "$disk" <<<y || fail "cannot repair the partition map of $disk"
readLimits

if ((maximum <= current)); then
  readPartitions
  unallocated=$((diskSize - allocated))
  if ((unallocated < slack)); then
    say "$disk has no unallocated space ($unallocated bytes); $store already has all it can have ($current bytes); nothing to do"
    exit 0
  fi
  [[ -z $next ]] || failBlocked
  fail "$disk has $unallocated bytes unallocated but diskutil leaves $store no room to grow"
fi

size=$arg
if [[ $want != all ]] && ((want > maximum)); then
  readPartitions
  [[ -z $next ]] || failBlocked
  say "$want bytes do not fit beside the other partitions of $disk"
  size=0
fi
goal=$size
[[ $size != 0 ]] || goal="all the free space ($maximum bytes)"
say "growing $store and its container $container from $current bytes to $goal"
diskutil apfs resizeContainer "$store" "$size" || fail "diskutil could not resize $store to $size"
say "done"
