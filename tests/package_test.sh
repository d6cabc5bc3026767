#!/bin/sh
# Builds the program afresh, installs it under a scratch prefix, makes the
# Debian package, unpacks it into a scratch root and runs the packaged binary
# on a copy of the sample log. Also checks that the manual page renders
# without a single warning.
#
# usage: package_test.sh SOURCE_DIR WORK_DIR
# WORK_DIR is emptied first.
set -eu

src=$(cd "${1:?source directory}" && pwd)
work=${2:?work directory}
# The version the build gives the program.
version=$(sed -n 's/^project(kadroven VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")

fail() {
	echo "package test: $*" >&2
	exit 1
}

# A step that must print nothing on standard error.
quiet() {
	what=$1
	shift
	"$@" >/dev/null 2>"$work/stderr" || fail "$what failed"
	if [ -s "$work/stderr" ]; then
		cat "$work/stderr" >&2
		fail "$what printed warnings"
	fi
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The manual page renders cleanly.
quiet "groff" groff -ww -mandoc -Tutf8 "$src/kadroven.1"
quiet "man" env MANPAGER=cat man --warnings -l "$src/kadroven.1"

# A fresh build, installed under a prefix of our own.
build=$work/build
cmake -S "$src" -B "$build" -DKADROVEN_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log" >&2; fail "configure failed"; }
cmake --build "$build" -j "$(nproc)" --target kadroven >"$work/build.log" 2>&1 ||
	{ cat "$work/build.log" >&2; fail "build failed"; }
cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log" >&2; fail "install failed"; }
for f in bin/kadroven share/man/man1/kadroven.1; do
	[ -f "$work/usr/$f" ] || fail "install did not put $f under the prefix"
done
[ -x "$work/usr/bin/kadroven" ] || fail "installed kadroven is not executable"
cmp -s "$src/kadroven.1" "$work/usr/share/man/man1/kadroven.1" || fail "installed manual page differs"
# With the log path alone the installed binary shows its usage text.
status=0
"$work/usr/bin/kadroven" ACTIVITY.LOG >"$work/usage.txt" || status=$?
[ "$status" -eq 1 ] || fail "installed kadroven: usage exit status $status, not 1"
grep -q "^Usage: KADROVEN \[path\]logfile \[options\]" "$work/usage.txt" || fail "no usage text"

# The Debian package.
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the cache"
deb=$build/kadroven_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$build" >&2; fail "no package named $(basename "$deb")"; }

dpkg-deb -I "$deb" >"$work/info.txt"
field() {
	sed -n "s/^ $1: //p" "$work/info.txt"
}
[ "$(field Package)" = kadroven ] || fail "package name is not kadroven"
[ "$(field Version)" = "$version" ] || fail "package version is not $version"
[ "$(field Section)" = utils ] || fail "package section is not utils"
[ -n "$(field Maintainer)" ] || fail "package has no maintainer"
depends=$(field Depends)
# Every shared library the program needs comes from a package it depends on.
needed=$(readelf -d "$build/kadroven" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "kadroven needs no shared library?"
# The C++ runtime is linked in; the screen and the archive libraries are not.
pkgs="libc6 libncursesw6 libzip4"
for so in $needed; do
	pkg=$(dpkg -S "*/$so" 2>/dev/null | grep "/$so\$" | head -n 1 | cut -d: -f1)
	[ -n "$pkg" ] || fail "no installed package holds $so"
	pkgs="$pkgs $pkg"
done
for pkg in $pkgs; do
	echo "$depends" | tr ',' '\n' | grep -q "^ *$pkg\( \|\$\)" ||
		fail "Depends ($depends) lacks $pkg"
done
dpkg-deb -c "$deb" >"$work/contents.txt"
for f in ./usr/bin/kadroven ./usr/share/man/man1/kadroven.1; do
	grep -q " $f\$" "$work/contents.txt" || fail "package lacks $f"
done

# The packaged binary, unpacked into a scratch root, trims a copy of the
# sample log.
root=$work/root
dpkg-deb -x "$deb" "$root"
run=$work/run
mkdir -p "$run"
if [ -f "$src/examples/ACTIVITY.LOG" ]; then
	cp "$src/examples/ACTIVITY.LOG" "$run/ACTIVITY.LOG"
else
	printf '%s\r\n' \
		"Activity log opened" \
		"--------------------" \
		"08:00 12/01/26 EVENT 1 started" \
		"08:05 12/01/26 EVENT 1 finished" \
		"--------------------" \
		"09:12 12/01/26 JOHN SMITH logged on at 14400 baud" \
		"09:30 12/01/26 JOHN SMITH logged off" \
		"--------------------" >"$run/ACTIVITY.LOG"
fi
cp "$run/ACTIVITY.LOG" "$work/original.log"
status=0
(cd "$run" && "$root/usr/bin/kadroven" ACTIVITY.LOG /E /T) </dev/null >"$work/run.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/run.out" >&2; fail "packaged kadroven ended with status $status"; }
cmp -s "$work/original.log" "$run/ACTIVITY.LOG" || fail "/T changed the log"
grep -qF " Activity log stripped by KADROVEN v$version on " "$run/act_new.LOG" ||
	fail "the working copy has no summary trailer"
# The log has event entries, so /E strips lines.
stripped=$(sed -n 's/.*Lines stripped = \([0-9]*\).*/\1/p' "$run/act_new.LOG" | tail -n 1)
[ "${stripped:-0}" -gt 0 ] || fail "/E stripped no line"

echo "package test: $(basename "$deb") builds, installs and runs"
