# cmake -DDIR=folder -DOUT=file.cpp -P embed_files.cmake
# Writes OUT: every file of DIR as a byte array, and the table find_console_asset looks up
# (devserver/console_assets.hpp).
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break after every 16 bytes keeps the lines short.
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  get_filename_component(ext ${name} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const unsigned char FILE_${index}[] = {\n${bytes}0x00};\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(FILE_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the console files by devserver/embed_files.cmake: do not edit.
#include \"devserver/console_assets.hpp\"

namespace velarix::devserver {
namespace {
${arrays}
const ConsoleAsset ASSETS[] = {
${rows}};
}  // namespace

const ConsoleAsset* find_console_asset(std::string_view name) {
  for (const auto& a : ASSETS)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace velarix::devserver
")
file(WRITE ${OUT} "${text}")
