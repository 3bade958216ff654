# The notice that ships with the program for the LGPL libraries it links:
# libgcrypt and libgpg-error (the encrypted relay protocol's primitives),
# statically in the Windows build. Made at configure time from Debian's own
# files (their copyright files and the LGPL 2.1 text), so that it always
# names the versions the build links: ${CMAKE_BINARY_DIR}/notices/libgcrypt-LGPL.txt.
# The Windows zip carries it as LIBGCRYPT-LGPL.txt (packaging/windows-zip.sh);
# the Debian package names the libraries in its copyright file instead,
# which refers to Debian's own copy of the license.
if(WIN32)
  set(vq_notice_docs libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev)
else()
  set(vq_notice_docs libgcrypt20 libgpg-error0)
endif()
set(VQ_LGPL_NOTICE ${CMAKE_BINARY_DIR}/notices/libgcrypt-LGPL.txt)
set(vq_notice "velloquin uses libgcrypt and libgpg-error, libraries under the GNU Lesser General
Public License, version 2.1 or (at your option) any later version; its text follows below.
The Windows program links them statically, the Linux program dynamically. Their source code is
Debian's source packages libgcrypt20 and libgpg-error (Debian 12, \"bookworm\"), and upstream
at https://gnupg.org/. To link velloquin with another version of them, build velloquin from its
own source code against that version (README.md).

")
foreach(doc ${vq_notice_docs})
  set(f /usr/share/doc/${doc}/copyright)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: run scripts/setup")
  endif()
  file(READ ${f} text)
  string(APPEND vq_notice "==== ${doc}: copyright (Debian) ====\n\n${text}\n")
endforeach()
file(READ /usr/share/common-licenses/LGPL-2.1 lgpl)
string(APPEND vq_notice "==== GNU Lesser General Public License, version 2.1 ====\n\n${lgpl}")
file(WRITE ${VQ_LGPL_NOTICE}.new "${vq_notice}")
file(COPY_FILE ${VQ_LGPL_NOTICE}.new ${VQ_LGPL_NOTICE} ONLY_IF_DIFFERENT)
file(REMOVE ${VQ_LGPL_NOTICE}.new)
