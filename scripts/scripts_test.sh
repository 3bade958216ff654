#!/usr/bin/env bash
# The first run of the scripts on a fresh machine. A copy of the scripts runs
# with stand-ins for dpkg-query, apt-get, sudo, id, cmake and ctest that talk
# on standard output as the real ones do; nothing is installed or compiled.
# What they print must not end up where scripts/run and scripts/test take the
# build folder from scripts/build.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo="$tmp/repo"
bin="$tmp/bin"
calls="$tmp/calls"
mkdir -p "$repo/scripts" "$bin"
cp "$src/setup" "$src/build" "$src/build-windows" "$src/run" "$src/test" "$repo/scripts/"
# The fuzz smoke that scripts/test ends with builds with clang, and its
# formatting check reads git's files: not this test's subject, so they only
# record the call.
for s in fuzz format; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\n' "$s" "$calls" >"$repo/scripts/$s"
  chmod +x "$repo/scripts/$s"
done

fail() {
  echo "FAIL: $*" >&2
  echo "--- calls:" >&2
  cat "$calls" >&2 || true
  exit 1
}

stub() {  # name, script body
  { echo '#!/usr/bin/env bash'; echo "calls='$calls' tmp='$tmp'"; echo "$2"; } >"$bin/$1"
  chmod +x "$bin/$1"
}
# Nothing is installed until apt-get has installed it.
stub dpkg-query 'echo "dpkg-query: looking up $*"
[ -f "$tmp/installed" ] && echo "install ok installed" || echo "unknown ok not-installed"'
# The first install fails (stale package lists), as on a fresh machine.
stub apt-get 'echo "apt-get $*" >>"$calls"
echo "Reading package lists... Done"
echo "Building dependency tree... Done"
case "$1" in
  update) echo "Get:1 http://deb.example bookworm InRelease" ;;
  install)
    if [ ! -f "$tmp/lists" ]; then touch "$tmp/lists"; echo "E: Unable to locate package"; exit 100; fi
    echo "Setting up g++ ..."; touch "$tmp/installed" ;;
esac'
stub sudo 'echo "sudo $*" >>"$calls"; echo "[sudo] running $1"; exec "$@"'
stub id 'echo 1000'
# cmake configures by writing the cache and "builds" a velloquin that prints
# its arguments.
stub cmake 'echo "cmake $*" >>"$calls"
echo "-- The CXX compiler identification is GNU 12"
dir=""; build=""
while [ $# -gt 0 ]; do
  case "$1" in
    -B) dir=$2; shift ;;
    --build) build=$2; shift ;;
    -DVELLOQUIN_WERROR=ON) werror=1 ;;
  esac
  shift
done
if [ -n "$dir" ]; then
  mkdir -p "$dir"; touch "$dir/build.ninja"
  [ -n "${werror:-}" ] && echo "VELLOQUIN_WERROR:BOOL=ON" >"$dir/CMakeCache.txt"
fi
if [ -n "$build" ]; then
  echo "[1/1] Linking CXX executable velloquin"
  printf "#!/usr/bin/env bash\necho \"velloquin \$*\"\n[ \"\$1\" = icon ] && : >\"\$3\"\nexit 0\n" >"$build/velloquin"; chmod +x "$build/velloquin"
fi'
stub ctest 'echo "ctest in $PWD" >>"$calls"; echo "100% tests passed in $PWD"'

export PATH="$bin:$PATH"
fresh() { rm -rf "$tmp/installed" "$tmp/lists" "$repo"/build*; : >"$calls"; }

# scripts/run: the program's own output only, after building only it.
fresh
out=$("$repo/scripts/run" probe -game 127.0.0.1:16112 2>"$tmp/err") || fail "scripts/run failed: $(cat "$tmp/err")"
[ "$out" = "velloquin probe -game 127.0.0.1:16112" ] || fail "scripts/run printed: $out"
grep -q "Reading package lists" "$tmp/err" || fail "apt-get's output is not on standard error"
grep -q "^apt-get update" "$calls" || fail "setup did not retry after a failed install"
grep -qx "cmake --build $repo/build --target velloquin" "$calls" || fail "scripts/run built more than velloquin"
grep -q "^cmake -S $repo -B $repo/build .*-DVELLOQUIN_WERROR=ON" "$calls" ||
  fail "scripts/run configured another folder, or without warnings as errors"

# scripts/build: the folder's name and nothing else.
fresh
out=$("$repo/scripts/build" 2>/dev/null) || fail "scripts/build failed"
[ "$out" = "$repo/build" ] || fail "scripts/build printed: $out"
grep -qx "cmake --build $repo/build" "$calls" || fail "scripts/build did not build everything"

# A folder configured without warnings as errors is configured again.
: >"$calls"
rm "$repo/build/CMakeCache.txt"
out=$("$repo/scripts/build" 2>/dev/null) || fail "scripts/build failed"
grep -q "^cmake -S $repo -B $repo/build .*-DVELLOQUIN_WERROR=ON" "$calls" || fail "not configured again"

# scripts/test: ctest runs in each build folder.
fresh
"$repo/scripts/test" >"$tmp/out" 2>"$tmp/err" || fail "scripts/test failed: $(cat "$tmp/err")"
for d in build build-thread build-address build-windows; do
  grep -qx "ctest in $repo/$d" "$calls" || fail "ctest did not run in $d: $(cat "$tmp/out")"
done
grep -qx "format --check" "$calls" || fail "scripts/test did not check the formatting"
echo "scripts: first runs keep the build folder's name apart from apt's output"
