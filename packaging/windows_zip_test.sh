#!/usr/bin/env bash
# The Windows zip as scripts/package makes it from a Windows build folder:
# exactly its five files, the program as built, text with Windows line ends,
# sums that hold, the LGPL notice of libgcrypt and libgpg-error with the
# license's text, the notices naming it, and the same bytes when made twice.
#   windows_zip_test.sh <Windows build folder> <project version>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

name="velloquin-${version}-windows-x64"
export SOURCE_DATE_EPOCH=1700000000
"$root/packaging/windows-zip.sh" "$win" "$version" "$tmp/a.zip" || fail "windows-zip.sh"
"$root/packaging/windows-zip.sh" "$win" "$version" "$tmp/b.zip" || fail "windows-zip.sh again"
cmp -s "$tmp/a.zip" "$tmp/b.zip" || fail "the same build gives another zip"

listed=$(cd "$tmp" && cmake -E tar tf a.zip | sort | tr '\n' ' ')
want="$name/ $name/COPYRIGHT.txt $name/LIBGCRYPT-LGPL.txt $name/README.txt $name/SHA256SUMS $name/velloquin.exe "
[ "$listed" = "$want" ] || fail "zip holds: $listed"
(cd "$tmp" && cmake -E tar xf a.zip)
d="$tmp/$name"
cmp -s "$d/velloquin.exe" "$win/dist/velloquin.exe" || fail "velloquin.exe is not the one built"
(cd "$d" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS"
for f in README.txt COPYRIGHT.txt LIBGCRYPT-LGPL.txt; do
  lines=$(wc -l <"$d/$f")
  crlf=$(grep -c $'\r$' "$d/$f" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$f: $crlf of $lines lines end in CR LF"
done
lgpl="$d/LIBGCRYPT-LGPL.txt"
for text in "uses libgcrypt and libgpg-error" "libgcrypt-mingw-w64-dev: copyright" \
            "libgpg-error-mingw-w64-dev: copyright" "GNU LESSER GENERAL PUBLIC LICENSE" \
            "Version 2.1, February 1999"; do
  grep -qF "$text" "$lgpl" || fail "LIBGCRYPT-LGPL.txt lacks \"$text\""
done
grep -qF "LIBGCRYPT-LGPL.txt" "$d/COPYRIGHT.txt" || fail "COPYRIGHT.txt does not name LIBGCRYPT-LGPL.txt"
echo "windows_zip_test: passed"
