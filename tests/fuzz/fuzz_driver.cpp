// A small stand-alone driver for the fuzz targets, so they build with the project's own compiler
// and run in CI: it feeds every corpus file, then a fixed number of deterministic mutations of
// them. With clang, the same targets link against libFuzzer instead (-DQUIL_FUZZ=ON).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> readCorpus(const char* folder) {
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

std::string mutate(std::string input, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        // An empty input has no position to draw, and a remainder by zero must be avoided;
        // insertion at 0 is then the one edit that takes effect.
        const std::size_t at = input.empty() ? 0 : random() % input.size();
        switch (random() % 4) {
            case 0:
                if (!input.empty()) input[at] = static_cast<char>(random());
                break;
            case 1:
                input.insert(at, 1, static_cast<char>(random()));
                break;
            case 2:
                // Both erase and substr stop at the end of the string, so a length reaching past
                // it needs no check.
                if (!input.empty()) input.erase(at, 1 + random() % 16);
                break;
            default:
                // Repeats a piece of 1 to 64 bytes from the input within itself; substr makes a
                // copy first, so the source does not shift.
                if (!input.empty()) input.insert(at, input.substr(random() % input.size(), 1 + random() % 64));
                break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [ITERATIONS]\n", argv[0]);
        return 64;
    }
    // Text that is no number gives 0, which runs the corpus alone.
    const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
    auto corpus = readCorpus(argv[1]);
    if (corpus.empty()) {
        // One empty input takes the place of an empty folder's files, since the choice below
        // divides by the corpus size.
        corpus.emplace_back();
    }
    for (const auto& input : corpus) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::mt19937 random(20261216);
    for (long i = 0; i < iterations; ++i) {
        // Each round starts from an original corpus entry, so edits do not pile up from round to
        // round.
        const auto input = mutate(corpus[random() % corpus.size()], random);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    // Reached when no input ended the process, which is how an abort in a target shows up.
    std::printf("%zu corpus inputs and %ld mutations ran without a fault\n", corpus.size(), iterations);
    return 0;
}
