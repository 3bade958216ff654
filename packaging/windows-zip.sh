#!/usr/bin/env bash
# Makes the Windows zip from a Windows build folder: velloquin.exe, the
# README as README.txt, the notices as COPYRIGHT.txt, the LGPL notice of
# libgcrypt and libgpg-error (which the program contains) as
# LIBGCRYPT-LGPL.txt, and their SHA256SUMS, in a folder named like the zip.
# Text files get Windows line ends; every file is dated SOURCE_DATE_EPOCH
# (the commit's time when unset), so one commit gives the same zip.
#   windows-zip.sh <Windows build folder> <version> <out.zip>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$1
version=$2
out=$3
name="velloquin-${version}-windows-x64"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
notice="$win/notices/libgcrypt-LGPL.txt"
for f in "$win/dist/velloquin.exe" "$notice"; do
  [ -f "$f" ] || { echo "windows-zip: $f is missing (scripts/build-windows makes it)" >&2; exit 1; }
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp "$win/dist/velloquin.exe" "$stage/$name/velloquin.exe"
sed 's/$/\r/' "$root/README.md" >"$stage/$name/README.txt"
sed 's/$/\r/' "$root/packaging/copyright" >"$stage/$name/COPYRIGHT.txt"
sed 's/$/\r/' "$notice" >"$stage/$name/LIBGCRYPT-LGPL.txt"
(cd "$stage/$name" && sha256sum velloquin.exe README.txt COPYRIGHT.txt LIBGCRYPT-LGPL.txt >SHA256SUMS)
touch -d "@$epoch" "$stage/$name" "$stage/$name"/*
out=$(realpath -m "$out")
rm -f "$out"
(cd "$stage" && cmake -E tar cf "$out" --format=zip "$name")
