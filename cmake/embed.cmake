# Compiles the built-in web tree (web/static, web/templates) into a target. The file list is
# globbed at configure time and re-checked on every build (CONFIGURE_DEPENDS), so adding a file
# re-runs CMake; the generated source depends on every file, so editing one regenerates it. File
# bytes are pulled in by the assembler (.incbin), which keeps compile time flat however large the
# tree grows.
function(quillora_embed_web target)
  cmake_parse_arguments(ARG "" "ROOT" "DIRS" ${ARGN})
  set(files)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
         RELATIVE ${ARG_ROOT} ${ARG_ROOT}/${dir}/*)
    list(APPEND files ${dir_files})
  endforeach()
  list(SORT files)

  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded_web)
  set(manifest ${out_dir}/files.txt)
  set(output ${out_dir}/embedded_web_data.cpp)
  string(JOIN "\n" manifest_text ${files})
  # Written only when the list changes, so an unchanged tree does not rebuild.
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${manifest_text}")

  set(abs_files)
  foreach(f IN LISTS files)
    list(APPEND abs_files ${ARG_ROOT}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DROOT=${ARG_ROOT} -DMANIFEST=${manifest} -DOUTPUT=${output}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${manifest} ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding the web tree"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
