#!/usr/bin/env bash
# scripts/install-deps --apt-sources-only on copies of the apt folders in
# apt-sources/, on a machine of the release each case names: the entry it
# writes (CASE.expected) and under which name, that apt takes the folder with it
# without complaint, that every other file of the folder stays as it was, that
# a second run writes nothing, and each refusal: its one line, the folder
# untouched.
# Usage: install-deps-apt-sources.sh PATH/TO/scripts/install-deps
set -uo pipefail
install_deps=$1
fixtures=$(cd "$(dirname "$0")" && pwd)/apt-sources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

run() { # APT_DIR RELEASE
  INSTALL_DEPS_APT_DIR=$1 INSTALL_DEPS_OS_RELEASE=$work/os-release.$2 \
    "$install_deps" --apt-sources-only >"$work/out" 2>"$work/err"
}
for release in bookworm:12 trixie:13 bullseye:11; do
  printf 'PRETTY_NAME="Debian GNU/Linux %s (%s)"\nID=debian\nVERSION_ID="%s"\nVERSION_CODENAME=%s\n' \
    "${release#*:}" "${release%:*}" "${release#*:}" "${release%:*}" >"$work/os-release.${release%:*}"
done
# apt reading the folder's sources, offline (no index is fetched).
apt_reads() {
  mkdir -p "$work/lists/partial" "$work/cache" "$work/no-conf"
  apt-cache -o Dir::Etc::sourcelist="$1/sources.list" -o Dir::Etc::sourceparts="$1/sources.list.d" \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Dir::State::status=/dev/null \
    -o Dir::Etc::parts="$work/no-conf" policy 2>&1 | grep -E '^(E|W):' || true
}
fail() {
  echo "FAIL $case on $release: $*"
  failed=1
}

# writes: the file it writes under sources.list.d (its usual name by default).
# refuses: words of its one line.
while read -r case release outcome detail; do
  apt=$work/$case.$release
  rm -rf "$apt" "$apt.before"
  cp -r "$fixtures/$case" "$apt"
  mkdir -p "$apt/sources.list.d"
  cp -r "$apt" "$apt.before"
  run "$apt" "$release"
  status=$?
  case $outcome in
    writes)
      written=sources.list.d/${detail:-debian-non-free.sources}
      [ $status -eq 0 ] || fail "exit status $status: $(cat "$work/err")"
      diff -u "$fixtures/$case.expected" "$apt/$written" || fail "unexpected $written (diff above)"
      # Every other file, the user's own of the same name among them, byte for byte.
      cp -r "$apt" "$apt.after"
      rm -f "$apt.before/$written" "$apt.after/$written"
      diff -r "$apt.before" "$apt.after" || fail "changed more than $written (diff above)"
      rm -rf "$apt.after"
      complaints=$(apt_reads "$apt")
      [ -z "$complaints" ] || fail "apt complains: $complaints"
      # Idempotent: a second run modifies nothing, not even with the same bytes.
      find "$apt" -exec touch -d @946684800 {} +
      run "$apt" "$release" || fail "second run: exit status $?"
      touched=$(find "$apt" -newermt @946684800)
      [ -z "$touched" ] || fail "second run modified: $touched"
      ;;
    nothing)
      [ $status -eq 0 ] || fail "exit status $status: $(cat "$work/err")"
      diff -r "$apt.before" "$apt" || fail "modified the folder (diff above)"
      ;;
    refuses)
      [ $status -ne 0 ] || fail "exit status 0"
      [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "^install-deps: .*$detail" "$work/err" ||
        fail "expected one line with \"$detail\", got: $(cat "$work/err")"
      diff -r "$apt.before" "$apt" || fail "modified the folder (diff above)"
      ;;
  esac
  [ ! -s "$work/out" ] || fail "printed on stdout: $(cat "$work/out")"
  echo "$case on $release: $outcome"
done <<'CASES'
deb822-main               bookworm writes
deb822-non-free-firmware  bookworm writes
installer-sources-list    bookworm writes
mixed                     bookworm writes
security-only-non-free    bookworm writes
snapshot                  bookworm writes
user-file-own-name        bookworm writes   debian-non-free-mkl.sources
trixie-deb822             trixie   writes
upgraded-to-trixie        trixie   writes
non-free-one-line         bookworm nothing
non-free-deb822           bookworm nothing
no-debian-entry           bookworm refuses  no Debian bookworm entry .* libmkl-dev needs Debian's non-free component
deb822-main               trixie   refuses  no Debian trixie entry
user-files-both-names     bookworm refuses  debian-non-free.sources debian-non-free-mkl.sources in .* are not this script's own
stable                    trixie   refuses  name the suites stable stable-security stable-updates, not trixie; .* name trixie there instead
deb822-main               bullseye refuses  supports Debian 12 (bookworm) and Debian 13 (trixie) only; .* names Debian GNU/Linux 11 (bullseye)\.$
CASES

exit $failed
