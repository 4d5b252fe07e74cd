#pragma once

#include <cstddef>
#include <string>

namespace Web
{
// A file of the page, built into the program from web/page/.
struct Asset
{
    const char* path; // "/index.html", "/app.js", ...
    const unsigned char* data;
    std::size_t size;
};

// The asset at path, or nullptr.
const Asset* findAsset(const std::string& path);
} // namespace Web
