# embed.cmake - writes the page's files (web/page/) into a C++ source as
# byte arrays (assets.h): cmake -DPAGE_DIR=... -DOUT=... -P embed.cmake
set(assets
  "/|text/html|index.html"
  "/app.js|text/javascript|app.js"
  "/estilo.css|text/css|estilo.css")
set(code "// Made by tools/norvak-messages/web/embed.cmake from web/page/: do not edit.\n")
string(APPEND code "#include \"tools/norvak-messages/web/assets.h\"\n\nnamespace norvakmessages::web {\nnamespace {\n")
set(table "")
set(i 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${PAGE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND code "const unsigned char kAsset${i}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kAsset${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND code "}  // namespace\n\nconst PageAsset kPageAssets[] = {\n${table}};\nconst size_t kPageAssetCount = ${i};\n\n}  // namespace norvakmessages::web\n")
file(WRITE "${OUT}.tmp" "${code}")
file(RENAME "${OUT}.tmp" "${OUT}")
