#!/usr/bin/env bash
# The Debian package, made as the README says: a Release build of its own
# (the test builds' programs link the sanitizers' run-time libraries, which a
# clean machine lacks), then `cpack -G DEB`. Its files, its dependencies and
# its unpacked programs are checked in a temporary folder; under CI=true it
# is also installed with dpkg, its programs run from PATH, and removed.
# Elsewhere no developer's /usr is changed.
#
#   package_test.sh SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
src=$1
work=$2
version=$3

fail() {
    echo "package test: $*" >&2
    exit 1
}

start=$SECONDS
build="$work/release"
mkdir -p "$work"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRO_BUILD_TESTS=OFF \
    -DVELTRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/veltro_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/veltro_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} veltro_*.deb files in $build"
deb=${debs[0]}
echo "package test: built $(basename "$deb") in $((SECONDS - start)) s"

window=0
[ -x "$build/src/window/veltro" ] && window=1

# What it holds.
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
expected=(./usr/bin/veltro-run ./usr/bin/zar-sim ./usr/share/man/man1/veltro-run.1)
if [ "$window" -eq 1 ]; then
    expected+=(./usr/bin/veltro ./usr/share/applications/veltro.desktop
        ./usr/share/icons/hicolor/scalable/apps/veltro.svg)
fi
for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$listing" || fail "$path is not in the package:"$'\n'"$listing"
done
[ "$(dpkg-deb -f "$deb" Package)" = veltro ] || fail "the package is not named veltro"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"

# Its dependencies are Debian packages, which apt can install with it: each
# one is a package this machine, which built and linked the programs, has.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package test: Depends: $depends"
names=()
IFS=',|' read -r -a alternatives <<<"$depends"
for alternative in "${alternatives[@]}"; do
    name=$(sed -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' <<<"$alternative")
    [ -n "$name" ] || continue
    names+=("$name")
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q "install ok installed" ||
        fail "dependency \"$name\" is no installed Debian package"
done
needed=(libc6 libstdc++6 libsqlite3-0)
[ "$window" -eq 1 ] && needed+=(libqt6widgets6 qt6-qpa-plugins)
for name in "${needed[@]}"; do
    printf '%s\n' "${names[@]}" | grep -qxF "$name" || fail "Depends lacks $name: $depends"
done

# Unpacked, the programs run and need nothing the package does not name.
root=$(mktemp -d "$work/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
programs=("$root/usr/bin/veltro-run" "$root/usr/bin/zar-sim")
[ "$window" -eq 1 ] && programs+=("$root/usr/bin/veltro")
for program in "${programs[@]}"; do
    dynamic=$(readelf -d "$program")
    if grep -E 'lib(asan|ubsan|tsan)' <<<"$dynamic"; then
        fail "$(basename "$program") links a sanitizer"
    fi
    if grep -E 'R(UN)?PATH' <<<"$dynamic"; then
        fail "$(basename "$program") looks for libraries in a build folder"
    fi
done
got=$("$root/usr/bin/veltro-run" --version)
[ "$got" = "veltro-run $version" ] || fail "veltro-run --version says \"$got\""
"$root/usr/bin/zar-sim" --help | grep -q -- "--tcp" || fail "zar-sim --help does not list --tcp"
# The man page is the program's help: its options are there.
man_page="$root/usr/share/man/man1/veltro-run.1"
grep -q '^\.TH VELTRO-RUN "1"' "$man_page" || fail "veltro-run.1 has no title line"
for option in wait report json db; do
    grep -q -- "\\\\-\\\\-$option" "$man_page" || fail "veltro-run.1 does not mention --$option"
done
if [ "$window" -eq 1 ]; then
    desktop-file-validate "$root/usr/share/applications/veltro.desktop"
fi

# On CI the machine is the test's: install, run from PATH, remove.
if [ "${CI:-}" = true ]; then
    [ "$(id -u)" -eq 0 ] || fail "CI=true: installing the package needs root"
    trap 'dpkg -r veltro >/dev/null 2>&1 || true; rm -rf "$root"' EXIT
    dpkg -i "$deb"
    [ "$(command -v veltro-run)" = /usr/bin/veltro-run ] || fail "veltro-run is not on PATH"
    got=$(veltro-run --version)
    [ "$got" = "veltro-run $version" ] || fail "installed veltro-run --version says \"$got\""
    zar-sim --help >/dev/null || fail "installed zar-sim --help failed"
    dpkg -r veltro
    [ ! -e /usr/bin/veltro-run ] || fail "dpkg -r left /usr/bin/veltro-run"
    echo "package test: installed, run and removed"
fi
echo "package test: done in $((SECONDS - start)) s"
