# Writes the files of the web page into one C++ source as escaped string
# literals, with each file's path and content type.
#   cmake -DSOURCE_DIR=dir -DFILES=a.html,b.js -DOUTPUT=out.cpp -P EmbedAssets.cmake

# The content type of each extension we serve; any other extension is an error
# here rather than a wrong type in a browser.
set(type_html "text/html; charset=utf-8")
set(type_css "text/css; charset=utf-8")
set(type_js "text/javascript; charset=utf-8")
set(type_svg "image/svg+xml")
set(type_png "image/png")

string(REPLACE "," ";" files "${FILES}")
string(REPEAT "[0-9a-f]" 48 line_of_hex)
set(out "// Generated from the files of web/ by web/EmbedAssets.cmake. Do not edit.\n")
string(APPEND out "#include \"web/WebAssets.h\"\n\n#include <array>\n\nnamespace\n{\n")
set(index 0)
set(table "")
foreach(file IN LISTS files)
  get_filename_component(ext "${file}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED type_${ext})
    message(FATAL_ERROR "${file}: no content type for the extension '${ext}'")
  endif()
  file(SIZE "${SOURCE_DIR}/${file}" size)
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  # Every byte as a \xHH escape: an escape ends at the next backslash, so no
  # byte can run into its neighbour. 24 bytes (48 hex digits) make a line.
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" escaped "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  string(APPEND out "// ${file}, ${size} bytes\nconstexpr char Body${index}[] =\n    \"${escaped}\";\n")
  string(APPEND table "    WebAsset{\"/${file}\", \"${type_${ext}}\", std::string_view(Body${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "\nconstexpr std::array<WebAsset, ${index}> Assets{{\n${table}}};\n} // namespace\n\n")
string(APPEND out "std::span<const WebAsset> WebAssets()\n{\n    return Assets;\n}\n")

file(WRITE "${OUTPUT}" "${out}")
