// Stands in for libFuzzer's main outside the fuzz build: runs a target once
// on each input file given, or on every file of each directory given
// (ignoring libFuzzer's flags), so that the ordinary test suite builds every
// target and replays its corpus under each compiler and sanitizer it is
// built with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{
void replay(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Like libFuzzer, hand over a buffer of exactly the input's size, so that
    // AddressSanitizer sees a read past its end.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
}
} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i)
    {
        // libFuzzer's flags mean nothing here.
        if (argv[i][0] == '-')
            continue;
        std::vector<std::filesystem::path> inputs;
        if (std::filesystem::is_directory(argv[i]))
        {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        }
        else if (std::filesystem::is_regular_file(argv[i]))
            inputs.emplace_back(argv[i]);
        else
        {
            std::cerr << argv[i] << ": no such input" << std::endl;
            return 2;
        }
        std::sort(inputs.begin(), inputs.end());
        for (const auto& input : inputs)
        {
            std::cout << input.string() << std::endl;
            replay(input);
            ++count;
        }
    }
    std::cout << count << " inputs replayed" << std::endl;
    return count > 0 ? 0 : 1;
}
