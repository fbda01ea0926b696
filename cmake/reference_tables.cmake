# Reference tables generated into the build from data installed with the build dependencies:
# locales from ICU's CLDR data, countries from iso-codes, user-agent rules from uap-core. Small
# generator programs (tools/) turn each into a C++ table compiled into quillora_core, so the
# server reads no data files and links no ICU at run time.

set(QUILLORA_ISO3166_JSON /usr/share/iso-codes/json/iso_3166-1.json
    CACHE FILEPATH "iso-codes ISO 3166-1 JSON file")
set(QUILLORA_UAP_REGEXES /usr/share/uap-core/regexes.yaml
    CACHE FILEPATH "uap-core regexes.yaml")
foreach(input IN ITEMS ${QUILLORA_ISO3166_JSON} ${QUILLORA_UAP_REGEXES})
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "${input} is missing: run scripts/install-deps.sh")
  endif()
endforeach()

pkg_check_modules(QUILLORA_ICU REQUIRED IMPORTED_TARGET icu-uc)

set(quillora_generated_dir ${CMAKE_BINARY_DIR}/generated/core)
file(MAKE_DIRECTORY ${quillora_generated_dir})

add_executable(quillora_gen_locale_table ${PROJECT_SOURCE_DIR}/tools/gen_locale_table.cpp)
target_link_libraries(quillora_gen_locale_table PRIVATE PkgConfig::QUILLORA_ICU)

add_executable(quillora_gen_country_table ${PROJECT_SOURCE_DIR}/tools/gen_country_table.cpp)
target_link_libraries(quillora_gen_country_table PRIVATE nlohmann_json::nlohmann_json)

add_executable(quillora_gen_ua_table ${PROJECT_SOURCE_DIR}/tools/gen_ua_table.cpp)
target_link_libraries(quillora_gen_ua_table PRIVATE deps::yaml)

add_custom_command(
  OUTPUT ${quillora_generated_dir}/locale_table.cpp
  COMMAND quillora_gen_locale_table ${quillora_generated_dir}/locale_table.cpp
  DEPENDS quillora_gen_locale_table
  COMMENT "Generating the locale table from ICU")
add_custom_command(
  OUTPUT ${quillora_generated_dir}/country_table.cpp
  COMMAND quillora_gen_country_table ${QUILLORA_ISO3166_JSON}
          ${quillora_generated_dir}/country_table.cpp
  DEPENDS quillora_gen_country_table ${QUILLORA_ISO3166_JSON}
  COMMENT "Generating the country table from iso-codes")
add_custom_command(
  OUTPUT ${quillora_generated_dir}/ua_table.cpp
  COMMAND quillora_gen_ua_table ${QUILLORA_UAP_REGEXES} ${quillora_generated_dir}/ua_table.cpp
  DEPENDS quillora_gen_ua_table ${QUILLORA_UAP_REGEXES}
  COMMENT "Generating the user-agent rules from uap-core")

target_sources(quillora_core PRIVATE ${quillora_generated_dir}/locale_table.cpp
                                     ${quillora_generated_dir}/country_table.cpp
                                     ${quillora_generated_dir}/ua_table.cpp)
target_include_directories(quillora_core PRIVATE ${PROJECT_SOURCE_DIR}/src)
