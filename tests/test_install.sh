#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a consumer sees: headers, the library
# with its SONAME links, mrc-demo, mrc.pc and the CMake package. Builds one C consumer through
# pkg-config and one C++ consumer (mrc.hpp) through find_package(mrc), and runs both.
#   tests/test_install.sh BUILD_DIR [CC] [CXX] [SANITIZERS]
set -euo pipefail
build=$(cd "$1" && pwd)
cc=${2:-cc}
cxx=${3:-c++}
san=${4:-}
flags=()
[ -n "$san" ] && flags=("-fsanitize=$san")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() { echo "test_install: FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

pc=$(find "$prefix" -name mrc.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "mrc.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/mrc.h include/mrc.hpp bin/mrc-demo; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -f "$libdir/libmrc.so.1.0.0" ] || fail "libmrc.so.1.0.0 not installed"
[ "$(readlink "$libdir/libmrc.so.1")" = libmrc.so.1.0.0 ] || fail "libmrc.so.1 is not a link to libmrc.so.1.0.0"
[ "$(readlink "$libdir/libmrc.so")" = libmrc.so.1 ] || fail "libmrc.so is not a link to libmrc.so.1"
[ -f "$libdir/cmake/mrc/mrcConfig.cmake" ] || fail "mrcConfig.cmake not installed"
grep -q "^prefix=$prefix\$" "$pc" || fail "mrc.pc does not name the install prefix: $(head -n 1 "$pc")"
# The library's own dependencies: linked by it, and named by mrc.pc and the CMake package.
readelf -d "$libdir/libmrc.so.1.0.0" | grep -q 'NEEDED.*libz\.so' || fail "libmrc.so does not link zlib"
grep -q '^Requires.private:.*zlib' "$pc" || fail "mrc.pc does not name zlib"
grep -q 'mrc_DEPENDENCIES.*ZLIB' "$libdir/cmake/mrc/mrcConfig.cmake" || fail "the CMake package does not name zlib"

# The installed demo runs from the prefix (its run path finds the installed library).
"$prefix/bin/mrc-demo" --selftest >"$tmp/selftest.log" 2>&1 || { cat "$tmp/selftest.log"; fail "installed mrc-demo --selftest"; }

# Consumer 1: C through pkg-config.
cat >"$tmp/consumer.c" <<'C'
#include <mrc.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    static const char req[] = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    uint8_t *resp = NULL;
    size_t len = 0;
    int ok;
    mrc_server *s = mrc_create();
    if (!s || strcmp(mrc_version(), "1.0.0") != 0) return 1;
    if (mrc_dispatch_http(s, (const uint8_t *)req, sizeof req - 1, &resp, &len) != 0) return 2;
    ok = strstr((const char *)resp, "200 OK") != NULL;
    mrc_free(resp);
    mrc_destroy(s);
    if (!ok) return 3;
    puts("c consumer ok");
    return 0;
}
C
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists mrc || fail "pkg-config does not find mrc"
[ "$(pkg-config --modversion mrc)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror "${flags[@]}" "$tmp/consumer.c" -o "$tmp/consumer_c" \
  $(pkg-config --cflags --libs mrc) -Wl,-rpath,"$libdir" || fail "building the pkg-config consumer"
"$tmp/consumer_c" || fail "pkg-config consumer exited with $?"
readelf -d "$tmp/consumer_c" | grep -q 'NEEDED.*libmrc.so.1\]' || fail "consumer does not need libmrc.so.1"

# Consumer 2: C++ through find_package(mrc), using the C++ layer.
mkdir -p "$tmp/cpp"
cat >"$tmp/cpp/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(mrc_consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(mrc 1.0 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE mrc::mrc)
CM
cat >"$tmp/cpp/main.cpp" <<'CPP'
#include <mrc.hpp>
#include <cstdio>
int main() {
    auto s = mrc::server::create();
    if (!s) return 1;
    if (!s->use_simulated_player()) return 2;
    auto r = s->dispatch("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!r || r->find("200 OK") == std::string::npos) return 3;
    std::puts("c++ consumer ok");
    return 0;
}
CPP
cmake -S "$tmp/cpp" -B "$tmp/cpp/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="${flags[*]}" >"$tmp/cpp.log" 2>&1 || { cat "$tmp/cpp.log"; fail "configuring the find_package consumer"; }
cmake --build "$tmp/cpp/build" >>"$tmp/cpp.log" 2>&1 || { cat "$tmp/cpp.log"; fail "building the find_package consumer"; }
"$tmp/cpp/build/consumer" || fail "find_package consumer exited with $?"
echo "test_install: ok"
