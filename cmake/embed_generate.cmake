# Script mode: writes a C++ source holding one table entry per file of the manifest. Each file's
# bytes come in through .incbin; its SHA-256 is written into the source as well, so that a
# compiler cache sees a changed file as a changed source.
file(STRINGS ${MANIFEST} files)

set(asm "")
set(table "")
set(entries "")
set(index 0)
foreach(f IN LISTS files)
  if(f STREQUAL "")
    continue()
  endif()
  file(SHA256 ${ROOT}/${f} hash)
  set(path "${ROOT}/${f}")
  string(REPLACE "\\" "\\\\\\\\" path "${path}")
  string(REPLACE "\"" "\\\\\\\"" path "${path}")
  string(REPLACE "\"" "\\\"" name "${f}")
  set(sym "quillora_embedded_${index}")
  string(APPEND asm
    "    \".global ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n.incbin \\\"${path}\\\"\\n\"\n"
    "    \".global ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND entries
    "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table "    {\"${name}\", ${sym}, ${sym}_end, \"${hash}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the web tree; do not edit.\n#include \"server/embedded_web.hpp\"\n\n")
if(index GREATER 0)
  string(APPEND text "asm(\".pushsection .rodata,\\\"a\\\"\\n\"\n${asm}    \".popsection\\n\");\n\n")
  string(APPEND text "${entries}\n")
  string(APPEND text "namespace quillora::server {\n\nstatic const EmbeddedFile kFiles[] = {\n${table}};\n\n")
  string(APPEND text "std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n\n}  // namespace quillora::server\n")
else()
  string(APPEND text "namespace quillora::server {\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return {}; }\n\n}  // namespace quillora::server\n")
endif()
file(WRITE ${OUTPUT} "${text}")
