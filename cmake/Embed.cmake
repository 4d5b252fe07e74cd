# cmake -DOUTPUT=<file.cpp> -DFILES="<a;b;...>" -DBASE=<dir> -P Embed.cmake
# Writes a C++ source that holds each file's bytes, so that the program
# serves its page without reading anything from disk.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    file(RELATIVE_PATH name "${BASE}" "${file}")
    string(APPEND body "const unsigned char asset${index}[] = {${hex} 0};\n")
    file(SIZE "${file}" size)
    string(APPEND table "    {\"/${name}\", asset${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Made by cmake/Embed.cmake from the files of web/page/; do not edit.
#include \"web/Assets.h\"

namespace
{
${body}
const Web::Asset assets[] = {
${table}};
} // namespace

namespace Web
{
const Asset* findAsset(const std::string& path)
{
    for (const Asset& asset : assets)
    {
        if (path == asset.path)
            return &asset;
    }
    return nullptr;
}
} // namespace Web
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
