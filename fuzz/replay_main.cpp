// Runs a fuzz target's entry point once on every file of the given corpus directories (or on
// the given files), without libFuzzer: the corpora then serve as a regression suite on every
// build, emulated ones included. A broken invariant aborts as under the fuzzer; the input being
// run is named on stderr first.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Files of a directory in name order (a stable order makes a failure reproducible), or the
// path itself when it is not a directory.
std::vector<std::string> inputs_of(const std::string &path) {
    std::vector<std::string> files;
    DIR *d = opendir(path.c_str());
    if (!d) return {path};
    while (dirent *e = readdir(d)) {
        std::string p = path + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    std::vector<uint8_t> data;
    for (int i = 1; i < argc; i++) {
        for (const std::string &file : inputs_of(argv[i])) {
            if (!read_file(file, &data)) {
                fprintf(stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
            fprintf(stderr, "input %s\n", file.c_str());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            count++;
        }
    }
    if (count == 0) {
        fprintf(stderr, "no input found\n");
        return 1;
    }
    printf("replayed %zu inputs\n", count);
    return 0;
}
