// The shared library imports from the C library only functions that Android's C library
// (bionic) offers at the minimum API level README.md states: every glibc import of libmrc.so,
// read with nm, must be in tests/android_imports.txt at a level no higher than that. Imports of
// the C++ runtime and compiler support (GLIBCXX_, CXXABI_, GCC_ versions) come from the NDK's
// own libraries there, yyjson is built into the library, and zlib is one of the NDK's stable
// system libraries (libz.so, offered at every API level).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

struct bionic_entry {
    std::string name;
    int api;
};

// Each entry needs three whitespace-separated fields: glibc name, bionic name, API level. A line
// "foo bar 21" maps foo to {bar, 21}. Lines that do not parse this way are left out, and a
// repeated glibc name keeps its last entry. An unreadable file gives an empty map, which the test
// rejects.
std::map<std::string, bionic_entry> read_allowlist() {
    std::map<std::string, bionic_entry> list;
    std::ifstream in(MRC_SOURCE_DIR "/tests/android_imports.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string glibc_name;
        bionic_entry e;
        if (f >> glibc_name >> e.name >> e.api) list[glibc_name] = e;
    }
    return list;
}

// Returns -1 when the phrase is not found, also when the file cannot be read, and atoi gives 0
// when no digits follow it. The caller's check for a level above 0 catches both. The phrase must
// stay on one line in README.md with this exact wording.
int readme_min_api() {
    std::ifstream in(MRC_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str(), phrase = "minimum Android API level is ";
    size_t at = s.find(phrase);
    if (at == std::string::npos) return -1;
    return atoi(s.c_str() + at + phrase.size());
}

struct import {
    std::string name, version;
    bool weak;
};

// An empty result stands for failure as well as for no imports; the caller fails on either.
std::vector<import> undefined_symbols(const std::string &lib) {
    std::vector<import> out;
    FILE *p = popen((std::string(MRC_NM " -D --undefined-only '") + lib + "'").c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char type[8], sym[900];
        // Undefined symbols carry no address, so the type letter is the first field. The widths
        // leave room for the terminating null.
        if (sscanf(line, "%7s %899s", type, sym) != 2) continue;
        std::string s = sym;
        size_t at = s.find('@');
        out.push_back({s.substr(0, at), at == std::string::npos ? "" : s.substr(s.find_first_not_of('@', at)),
                       std::string(type) == "w"});
    }
    // A failed nm may have printed part of its list, which must not pass for the full one.
    if (pclose(p) != 0) out.clear();
    return out;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The zlib functions the library calls (PNG compression and checksums).
const std::set<std::string> k_zlib = {"adler32", "crc32", "deflate", "deflateEnd", "deflateInit2_"};

} // namespace

TEST(AndroidImports, EveryCLibraryImportIsInBionicAtTheMinimumApiLevel) {
    const int min_api = readme_min_api();
    ASSERT_GT(min_api, 0) << "README.md must say: the minimum Android API level is N";
    ASSERT_LE(min_api, 24);
    const std::map<std::string, bionic_entry> allow = read_allowlist();
    ASSERT_FALSE(allow.empty());
    const std::vector<import> imports = undefined_symbols(MRC_SO_PATH);
    ASSERT_FALSE(imports.empty()) << "nm found no imports in " << MRC_SO_PATH;
    for (const import &im : imports) {
        if (starts_with(im.name, "__asan_") || starts_with(im.name, "__tsan_") || starts_with(im.name, "__ubsan_"))
            GTEST_SKIP() << "built with sanitizers: the library's imports are those of the sanitizer runtime";
    }

    std::set<std::string> refused;
    int libc = 0, runtime = 0, bundled = 0, zlib = 0, weak = 0;
    for (const import &im : imports) {
        if (starts_with(im.version, "GLIBCXX_") || starts_with(im.version, "CXXABI_") ||
            starts_with(im.version, "GCC_")) {
            runtime++;
        } else if (im.version.empty() && starts_with(im.name, "yyjson_")) {
            bundled++;
        } else if (im.version.empty() && starts_with(im.name, "unsafe_yyjson_")) {
            bundled++;
        } else if (k_zlib.count(im.name)) {
            zlib++;
        } else if (im.version.empty() && im.weak) {
            weak++; // optional hooks (profiling, transactional memory), absent is fine
        } else {
            libc++;
            auto it = allow.find(im.name);
            if (it == allow.end())
                refused.insert(im.name + (im.version.empty() ? "" : "@" + im.version) +
                               " (not offered by bionic, or not yet listed)");
            else if (it->second.api > min_api)
                refused.insert(im.name + " (bionic " + it->second.name + " needs API " +
                               std::to_string(it->second.api) + ")");
        }
    }
    printf("%d C library imports, %d C++ runtime, %d yyjson, %d zlib, %d weak; minimum API level %d\n", libc,
           runtime, bundled, zlib, weak, min_api);
    std::string list;
    for (const std::string &r : refused) list += "\n  " + r;
    EXPECT_TRUE(refused.empty()) << "imports Android's C library lacks at API " << min_api << ":" << list;
}
