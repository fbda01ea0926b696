# Third-party libraries, all from Debian packages. Each becomes an imported target named deps::<name>
# so the layer libraries state exactly what they use.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(PkgConfig REQUIRED)

function(quillora_import_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES" ${ARGN})
  set(paths)
  foreach(lib IN LISTS ARG_LIBS)
    find_library(QUILLORA_LIB_${lib} NAMES ${lib} REQUIRED)
    list(APPEND paths ${QUILLORA_LIB_${lib}})
  endforeach()
  add_library(deps::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::${name} INTERFACE ${paths})
  if(ARG_INCLUDES)
    target_include_directories(deps::${name} SYSTEM INTERFACE ${ARG_INCLUDES})
  endif()
endfunction()

quillora_import_library(crypt LIBS crypt)
quillora_import_library(oath LIBS oath)
quillora_import_library(qrencode LIBS qrencode)
quillora_import_library(png LIBS png16)
quillora_import_library(gumbo LIBS gumbo)
quillora_import_library(re2 LIBS re2)
quillora_import_library(yaml LIBS yaml-cpp)
quillora_import_library(curl LIBS curl)
quillora_import_library(phonenumber LIBS phonenumber)
quillora_import_library(sqlite3 LIBS sqlite3)
quillora_import_library(mariadb LIBS mariadb INCLUDES /usr/include/mariadb)
# libpq (libpq-dev); SOCI's PostgreSQL header includes <libpq-fe.h>.
quillora_import_library(pq LIBS pq INCLUDES /usr/include/postgresql)
quillora_import_library(soci LIBS soci_sqlite3 soci_mysql soci_postgresql soci_core
                        INCLUDES /usr/include/mariadb /usr/include/postgresql)
target_link_libraries(deps::soci INTERFACE deps::sqlite3 deps::mariadb deps::pq ${CMAKE_DL_LIBS})

add_library(deps::boost INTERFACE IMPORTED GLOBAL)
target_link_libraries(deps::boost INTERFACE Boost::headers Threads::Threads)

# date/tz through its CMake package: Debian builds it against the OS tzdata (USE_OS_TZDB, no
# download), and the compile definitions it exports change the headers' layout, so they must reach
# every user.
find_package(date CONFIG REQUIRED)
add_library(deps::datetz INTERFACE IMPORTED GLOBAL)
target_link_libraries(deps::datetz INTERFACE date::date-tz)
