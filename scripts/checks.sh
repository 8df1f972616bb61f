# Sourced by the scripts that install and run the programs end to end: how a check is made and
# reported. Each check prints "ok: ..." or "FAIL: ..."; finish ends the script with the verdict.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check <what> <got> <expected>
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: got [$2], expected [$3]"; fi
}
wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds, polled each 0.1 s
  limit=$(($1 * 10))
  shift
  n=0
  until "$@"; do
    n=$((n + 1))
    [ $n -lt $limit ] || return 1
    sleep 0.1
  done
}
finish() {  # finish <what is checked>
  if [ $failures -gt 0 ]; then
    echo "$failures $1 checks failed"
    exit 1
  fi
  echo "All $1 checks passed."
}
