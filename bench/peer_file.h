// Shared by the peer servers of the load benchmark: reads the answer bytes they serve.
#pragma once

#include <stdio.h>

#include <string>

// Appends the whole file at `path` to `out`; false when it cannot be read or is empty.
inline bool read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out->append(b, n);
    fclose(f);
    return !out->empty();
}
