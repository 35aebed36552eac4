#!/usr/bin/env bash
# scripts/install-deps --apt-sources-only on copies of the apt folders in
# apt-sources/: the entry it writes (CASE.expected), that apt takes the folder
# with it without complaint, that the folder's own files stay as they were,
# that a second run writes nothing, and its refusal when there is no Debian
# entry to derive one from.
# Usage: install-deps-apt-sources.sh PATH/TO/scripts/install-deps
set -uo pipefail
install_deps=$1
fixtures=$(cd "$(dirname "$0")" && pwd)/apt-sources
own_entry=sources.list.d/debian-non-free.sources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

run() {
  INSTALL_DEPS_APT_DIR=$1 "$install_deps" --apt-sources-only >"$work/out" 2>"$work/err"
}
# apt reading the folder's sources, offline (no index is fetched).
apt_reads() {
  mkdir -p "$work/lists/partial" "$work/cache" "$work/no-conf"
  apt-cache -o Dir::Etc::sourcelist="$1/sources.list" -o Dir::Etc::sourceparts="$1/sources.list.d" \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Dir::State::status=/dev/null \
    -o Dir::Etc::parts="$work/no-conf" policy 2>&1 | grep -E '^(E|W):' || true
}
fail() {
  echo "FAIL $case: $*"
  failed=1
}

while read -r case outcome; do
  apt=$work/$case
  cp -r "$fixtures/$case" "$apt"
  mkdir -p "$apt/sources.list.d"
  cp -r "$apt" "$work/$case.before"
  run "$apt"
  status=$?
  case $outcome in
    writes)
      [ $status -eq 0 ] || fail "exit status $status: $(cat "$work/err")"
      changes=$(diff -r "$work/$case.before" "$apt")
      [ "$changes" = "Only in $apt/sources.list.d: debian-non-free.sources" ] ||
        fail "expected only $own_entry to be added, got: $changes"
      diff -u "$fixtures/$case.expected" "$apt/$own_entry" || fail "unexpected entry (diff above)"
      complaints=$(apt_reads "$apt")
      [ -z "$complaints" ] || fail "apt complains: $complaints"
      # Idempotent: a second run modifies nothing, not even with the same bytes.
      find "$apt" -exec touch -d @946684800 {} +
      run "$apt" || fail "second run: exit status $?"
      touched=$(find "$apt" -newermt @946684800)
      [ -z "$touched" ] || fail "second run modified: $touched"
      ;;
    nothing)
      [ $status -eq 0 ] || fail "exit status $status: $(cat "$work/err")"
      diff -r "$work/$case.before" "$apt" || fail "modified the folder (diff above)"
      ;;
    refuses)
      [ $status -ne 0 ] || fail "exit status 0"
      [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "libmkl-dev needs Debian's non-free component" "$work/err" ||
        fail "expected one line naming libmkl-dev and non-free, got: $(cat "$work/err")"
      diff -r "$work/$case.before" "$apt" || fail "modified the folder (diff above)"
      ;;
  esac
  [ ! -s "$work/out" ] || fail "printed on stdout: $(cat "$work/out")"
  echo "$case: $outcome"
done <<'CASES'
deb822-main               writes
deb822-non-free-firmware  writes
installer-sources-list    writes
mixed                     writes
security-only-non-free    writes
snapshot                  writes
non-free-one-line         nothing
non-free-deb822           nothing
no-debian-entry           refuses
CASES

exit $failed
