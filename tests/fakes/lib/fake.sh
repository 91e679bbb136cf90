# Shared by the fake macOS commands in ../bin and ../tools (sourced, not run). A fake NAME:
#
#   1. appends one line to $KIVO_FAKE_LOG_DIR/NAME.calls when KIVO_FAKE_LOG_DIR is set: NAME and
#      its arguments, each written like bash's printf %q (so the argument "a b" reads a\ b);
#   2. sleeps KIVO_FAKE_<VAR>_SLEEP seconds when that is set, where VAR is NAME in upper case
#      with - and . as _ (SW_VERS, MOUNT_VIRTIOFS, PBCOPY, RESIZE_PARTITION_SH);
#   3. when KIVO_FAKE_<VAR>_STDOUT, _STDERR or _EXIT is set, prints the first two (printf %b, so
#      \n works) and exits with the third (default 0) instead of doing its own work.
#
# Fakes run on the machine too (outside the tests' namespaces): anything that changes the system
# (an address on lo, a mount) happens only when KIVO_FAKE_IN_NAMESPACE=1, which kivo-ns-run sets.
# Only bash builtins are used on the common path: the clipboard fakes run every 100 ms.

fake_begin() {
  fake_name=$1
  shift
  fake_var=${fake_name^^}
  fake_var=${fake_var//[-.]/_}
  if [[ -n ${KIVO_FAKE_LOG_DIR:-} ]]; then
    local line=
    (($# == 0)) || printf -v line ' %q' "$@"
    printf '%s%s\n' "$fake_name" "$line" >>"$KIVO_FAKE_LOG_DIR/$fake_name.calls"
  fi
  local sleep_var=KIVO_FAKE_${fake_var}_SLEEP
  if [[ -n ${!sleep_var:-} ]]; then
    sleep "${!sleep_var}"
  fi
  local out_var=KIVO_FAKE_${fake_var}_STDOUT err_var=KIVO_FAKE_${fake_var}_STDERR
  local exit_var=KIVO_FAKE_${fake_var}_EXIT
  if [[ -n ${!out_var+set}${!err_var+set}${!exit_var+set} ]]; then
    [[ -z ${!out_var:-} ]] || printf '%b' "${!out_var}"
    [[ -z ${!err_var:-} ]] || printf '%b' "${!err_var}" >&2
    exit "${!exit_var:-0}"
  fi
}
