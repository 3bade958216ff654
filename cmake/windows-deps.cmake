# The libraries of a Windows cross build. Debian has no MinGW builds of fmt,
# nlohmann-json or GoogleTest, but their Debian packages carry what a build
# needs: the headers of fmt (used header-only) and nlohmann-json, and the
# sources of GoogleTest (package googletest), built here with the cross
# compiler. The host's /usr/include is never put on the include path, only
# links to these folders of it.
set(vq_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${vq_host_headers})
foreach(dir fmt nlohmann stb)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${vq_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(vq_fmt INTERFACE)
target_include_directories(vq_fmt SYSTEM INTERFACE ${vq_host_headers})
target_compile_definitions(vq_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vq_fmt)

# The icon's PNG encoder compiles stb's header-only writer into itself.
include_directories(SYSTEM ${vq_host_headers})

add_library(vq_json INTERFACE)
target_include_directories(vq_json SYSTEM INTERFACE ${vq_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS vq_json)

# libgcrypt and libgpg-error from Debian's MinGW packages
# (libgcrypt-mingw-w64-dev), linked statically like everything else.
find_library(VQ_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(VQ_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
add_library(vq_gcrypt INTERFACE)
target_link_libraries(vq_gcrypt INTERFACE ${VQ_GCRYPT_LIB} ${VQ_GPG_ERROR_LIB} ws2_32)

# Every program of this build is linked statically: the C++ runtime and the
# thread library included, or the executable needs MinGW's DLLs beside it.
add_link_options(-static)

if(VELLOQUIN_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
