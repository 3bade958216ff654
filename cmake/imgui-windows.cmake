# Dear ImGui for the Windows build. Debian's libimgui-dev holds a Linux
# library only, so the build takes the sources of the same Debian version
# (imgui 1.86+ds-1, byte-identical to what the Linux build links) from
# Debian's source package: apt-get source through an apt configuration of
# its own in this build folder (the system's /etc/apt is read for the
# archive's address only, never changed), the upstream tarball checked
# against a pinned SHA-256 before anything is unpacked, then dpkg-source -x.
# Once unpacked and verified it is not fetched again.
#
# Defines the static library vq_imgui: ImGui's core with its Win32 and
# DirectX 11 backends, compiled like Debian's library (stb from the system's
# headers; its code in src/ui/backend/stb_impl.cpp). Included from
# src/ui/CMakeLists.txt.
set(VQ_IMGUI_VERSION 1.86+ds-1)
set(VQ_IMGUI_TARBALL imgui_1.86+ds.orig.tar.xz)
set(VQ_IMGUI_SHA256 0dace0e8e57d298eb6e93af12dc19420cb96330832f6495c733b90aeeef11f64)
set(vq_imgui_root ${CMAKE_BINARY_DIR}/imgui-windows)
set(vq_imgui_src ${vq_imgui_root}/src)
set(vq_imgui_stamp ${vq_imgui_root}/verified)

function(vq_imgui_fail what)
  message(FATAL_ERROR "ImGui sources for Windows: ${what}")
endfunction()
set(vq_imgui_needs "(the build needs apt-get and dpkg-source of Debian, and the Debian archive once)")

# The address of the archive the system installs Debian packages from.
function(vq_debian_archive out)
  set(uri "")
  set(lines "")
  if(EXISTS /etc/apt/sources.list.d/debian.sources)
    file(STRINGS /etc/apt/sources.list.d/debian.sources found REGEX "^URIs:")
    list(TRANSFORM found REPLACE "^URIs:[ \t]*([^ \t]+).*" "\\1")
    list(APPEND lines ${found})
  endif()
  if(EXISTS /etc/apt/sources.list)
    file(STRINGS /etc/apt/sources.list found REGEX "^deb[ \t]")
    list(TRANSFORM found REPLACE "^deb[ \t]+(\\[[^]]*\\][ \t]+)?([^ \t]+).*" "\\2")
    list(APPEND lines ${found})
  endif()
  # The first that is not the security archive, which has no bookworm suite.
  foreach(line IN LISTS lines)
    if(uri STREQUAL "" AND NOT line MATCHES "security")
      set(uri ${line})
    endif()
  endforeach()
  if(uri STREQUAL "")
    set(uri http://deb.debian.org/debian)
  endif()
  set(${out} ${uri} PARENT_SCOPE)
endfunction()

set(vq_imgui_ready OFF)
if(EXISTS ${vq_imgui_stamp} AND EXISTS ${vq_imgui_src}/imgui.cpp)
  file(READ ${vq_imgui_stamp} stamp)
  string(STRIP "${stamp}" stamp)
  if(stamp STREQUAL VQ_IMGUI_SHA256)
    set(vq_imgui_ready ON)
  endif()
endif()

if(NOT vq_imgui_ready)
  find_program(VQ_APT_GET apt-get)
  find_program(VQ_DPKG_SOURCE dpkg-source)
  if(NOT VQ_APT_GET OR NOT VQ_DPKG_SOURCE)
    vq_imgui_fail("apt-get or dpkg-source is missing: scripts/setup installs dpkg-dev")
  endif()
  message(STATUS "Fetching the ImGui ${VQ_IMGUI_VERSION} sources from Debian")
  file(REMOVE_RECURSE ${vq_imgui_root})
  set(apt ${vq_imgui_root}/apt)
  set(dl ${vq_imgui_root}/download)
  file(MAKE_DIRECTORY ${apt}/lists/partial ${dl})
  vq_debian_archive(archive)
  file(WRITE ${apt}/sources.list "deb-src ${archive} bookworm main\n")
  set(apt_opts
      -o Dir::Etc::SourceList=${apt}/sources.list -o Dir::Etc::SourceParts=/nonexistent
      -o Dir::State::Lists=${apt}/lists -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
      -q)
  execute_process(COMMAND ${VQ_APT_GET} ${apt_opts} --error-on=any update
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    vq_imgui_fail("apt-get update of ${archive} failed ${vq_imgui_needs}:\n${out}")
  endif()
  execute_process(COMMAND ${VQ_APT_GET} ${apt_opts} source --download-only imgui=${VQ_IMGUI_VERSION}
                  WORKING_DIRECTORY ${dl} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${dl}/${VQ_IMGUI_TARBALL})
    vq_imgui_fail("apt-get source imgui=${VQ_IMGUI_VERSION} failed ${vq_imgui_needs}:\n${out}")
  endif()
  file(SHA256 ${dl}/${VQ_IMGUI_TARBALL} sum)
  if(NOT sum STREQUAL VQ_IMGUI_SHA256)
    vq_imgui_fail("${VQ_IMGUI_TARBALL} has SHA-256 ${sum}, expected ${VQ_IMGUI_SHA256}: not unpacked")
  endif()
  execute_process(COMMAND ${VQ_DPKG_SOURCE} -x imgui_${VQ_IMGUI_VERSION}.dsc ${vq_imgui_src}
                  WORKING_DIRECTORY ${dl} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${vq_imgui_src}/imgui.cpp)
    vq_imgui_fail("dpkg-source -x failed:\n${out}")
  endif()
  file(WRITE ${vq_imgui_stamp} "${VQ_IMGUI_SHA256}\n")
endif()

add_library(vq_imgui STATIC
  ${vq_imgui_src}/imgui.cpp ${vq_imgui_src}/imgui_draw.cpp ${vq_imgui_src}/imgui_tables.cpp
  ${vq_imgui_src}/imgui_widgets.cpp ${vq_imgui_src}/backends/imgui_impl_win32.cpp
  ${vq_imgui_src}/backends/imgui_impl_dx11.cpp ${CMAKE_CURRENT_SOURCE_DIR}/backend/stb_impl.cpp)
# Its own code is not held to this project's warnings.
set_target_properties(vq_imgui PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(vq_imgui SYSTEM PUBLIC ${vq_imgui_src} ${vq_host_headers}/stb)
# How Debian compiles it: the stb code comes from elsewhere (stb_impl.cpp).
target_compile_definitions(vq_imgui PRIVATE
  IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION "IMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
  IMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION "IMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
target_link_libraries(vq_imgui PUBLIC d3d11 dxgi d3dcompiler dwmapi gdi32 imm32)
