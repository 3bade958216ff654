#!/usr/bin/env bash
# The install and the Debian package as a build folder makes them: what
# cmake --install puts in place, the desktop entry as desktop-file-validate
# sees it, the relay's unit as systemd-analyze verifies and rates it, the
# manual page as man reads it, and the .deb that CPack makes as lintian
# judges it (no errors).
#   package_test.sh <build folder> <project version>
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$tmp/root"
DESTDIR="$root" cmake --install "$build" >"$tmp/install.log" || fail "install: $(cat "$tmp/install.log")"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
p="$root$prefix"
for f in bin/velloquin lib/systemd/system/velloquin-relay.service share/applications/velloquin.desktop \
         share/man/man1/velloquin.1.gz share/doc/velloquin/copyright share/doc/velloquin/changelog.gz \
         share/doc/velloquin/README.md; do
  [ -f "$p/$f" ] || fail "not installed: $prefix/$f"
done
[ -x "$p/bin/velloquin" ] || fail "$prefix/bin/velloquin is not executable"
# The LGPL libraries the program links are named, with the license Debian
# keeps for them.
for text in libgcrypt libgpg-error "License: LGPL-2.1+" /usr/share/common-licenses/LGPL-2.1; do
  grep -qF "$text" "$p/share/doc/velloquin/copyright" || fail "the copyright file lacks \"$text\""
done

out=$("$p/bin/velloquin" version)
[[ "$out" =~ ^velloquin\ $version(\+[0-9a-f]+(\.dirty)?)?$ ]] || fail "velloquin version printed: $out"

# The icon in each size, as a PNG of that size (its width and height are
# the 4-byte big-endian numbers at offsets 16 and 20).
for size in 16 22 24 32 48 64 128 256; do
  png="$p/share/icons/hicolor/${size}x${size}/apps/velloquin.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  dims=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ')
  want=" 0 0 $((size >> 8)) $((size & 255)) 0 0 $((size >> 8)) $((size & 255))"
  [ "$dims" = "$want" ] || fail "${size}x${size} icon has width and height bytes$dims"
done

desktop-file-validate "$p/share/applications/velloquin.desktop" >"$tmp/desktop.log" 2>&1 ||
  fail "desktop entry: $(cat "$tmp/desktop.log")"
grep -qx 'Categories=Game;Network;' "$p/share/applications/velloquin.desktop" || fail "desktop categories"

# The page parses without a warning, and its NAME section is what whatis
# and apropos show.
warnings=$(MANWIDTH=80 man --warnings -l "$p/share/man/man1/velloquin.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
lexgrog "$p/share/man/man1/velloquin.1.gz" | grep -q 'velloquin - play Warcraft III LAN games' ||
  fail "man page NAME: $(lexgrog "$p/share/man/man1/velloquin.1.gz")"

# systemd checks that the unit's program exists and its manual page opens:
# both from the folder installed here.
unit="$tmp/velloquin-relay.service"
sed "s|^ExecStart=$prefix/bin/velloquin |ExecStart=$p/bin/velloquin |" \
  "$p/lib/systemd/system/velloquin-relay.service" >"$unit"
grep -q "^ExecStart=$p/bin/velloquin relay -listen :7112 " "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
(cd "$tmp" && MANPATH="$p/share/man" systemd-analyze verify "$unit") >"$tmp/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
(cd "$tmp" && systemd-analyze security --offline=true "$unit") >"$tmp/security.log" 2>&1 || true
level=$(sed -n 's/.*Overall exposure level for velloquin-relay.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' \
  "$tmp/security.log")
case "$level" in
  *" PERFECT" | *" SAFE" | *" OK") echo "systemd-analyze security: $level" ;;
  *) fail "systemd-analyze security rates the unit \"$level\": $(cat "$tmp/security.log")" ;;
esac

(cd "$build" && cpack -G DEB -B "$tmp/deb") >"$tmp/cpack.log" 2>&1 || fail "cpack: $(cat "$tmp/cpack.log")"
deb="$tmp/deb/velloquin_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb: $(ls "$tmp/deb")"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"
lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 || fail "lintian: $(cat "$tmp/lintian.log")"
echo "package_test: passed"
