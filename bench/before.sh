# Sourced by the relay benchmark scripts: builds the relay of an earlier
# commit ("before") once, with the same flags as scripts/build, into
# build-before/<commit>/, and sets before_bin to its velloquin and
# before_commit to the short commit.
#   build_before ROOT COMMIT JOBS
build_before() {
  local root=$1 jobs=$3
  before_commit=$(git -C "$root" rev-parse --short "$2")
  local bdir="$root/build-before/$before_commit"
  if [ ! -x "$bdir/build/velloquin" ]; then
    echo "building the relay of $before_commit as \"before\"" >&2
    rm -rf "$bdir/src"
    mkdir -p "$bdir/src"
    git -C "$root" archive "$before_commit" | tar -x -C "$bdir/src"
    cmake -S "$bdir/src" -B "$bdir/build" -G Ninja -DVELLOQUIN_BENCH=OFF -DVELLOQUIN_WERROR=ON >&2
    nice -n 10 cmake --build "$bdir/build" -j "$jobs" --target velloquin >&2
  fi
  before_bin="$bdir/build/velloquin"
}
