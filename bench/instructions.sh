#!/bin/sh
# Instructions per request of the in-process cases (bench/bench_instructions.cpp), counted by
# callgrind over a fixed number of runs: unlike timings, the counts do not move with the load of
# the machine, so two commits compare to a fraction of a percent.
#   bench/instructions.sh [--tree DIR] [--build DIR] [-n N] [CASE...]
# DIR defaults to this tree and its build-bench; --tree/--build name another checkout and its
# build (its libmrc_internal.a), e.g. an earlier commit's worktree, compiled with the same driver.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$here
build=
n=1000
while [ $# -gt 0 ]; do
    case $1 in
    --tree) tree=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -n) n=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ -n "$build" ] || build=$tree/build-bench
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$build/libmrc_internal.a
[ -f "$lib" ] || { echo "no $lib (configure with -DMRC_BUILD_BENCH=ON and build mrc_internal)" >&2; exit 2; }
${CXX:-g++} -std=c++17 -O2 -I"$tree/include" -I"$tree/src" -o "$work/driver" "$here/bench/bench_instructions.cpp" \
    "$lib" $(pkg-config --libs yyjson 2>/dev/null || echo -lyyjson) -lpthread
[ $# -gt 0 ] || set -- $("$work/driver" list 1)
for c in "$@"; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured*' \
        --callgrind-out-file="$work/$c.out" "$work/driver" "$c" "$n" >/dev/null 2>"$work/$c.log" ||
        { cat "$work/$c.log" >&2; exit 1; }
    total=$(awk '/^summary:/ {print $2}' "$work/$c.out")
    printf '%-24s %8d\n' "$c" $((total / n))
done
