# Writes the Windows zip: the .exe, resources/, README.txt and the licence
# texts of what the .exe links in statically, taken from the Debian packages
# that built it. Run by the windows-package target with -D EXE=, SOURCE_DIR=,
# VERSION= and OUT= (the zip to write).
set(stage "${OUT}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/licenses")
file(COPY "${EXE}" DESTINATION "${stage}")
file(COPY "${SOURCE_DIR}/resources" DESTINATION "${stage}")
configure_file("${SOURCE_DIR}/packaging/README-windows.txt.in"
               "${stage}/README.txt" @ONLY NEWLINE_STYLE CRLF)

set(doc /usr/share/doc)
# The C runtime and winpthreads come from one source package.
configure_file("${doc}/mingw-w64-x86-64-dev/copyright"
     "${stage}/licenses/mingw-w64-runtime-and-winpthreads.txt" COPYONLY)
# libstdc++ and libgcc: GPL 3 with the GCC Runtime Library Exception.
configure_file("${doc}/gcc-mingw-w64-x86-64-posix-runtime/copyright"
     "${stage}/licenses/gcc-runtime-libstdc++-libgcc.txt" COPYONLY)
configure_file(/usr/share/common-licenses/GPL-3 "${stage}/licenses/GPL-3.txt"
               COPYONLY)
# Of Boost's 2 MB copyright file, the one licence its headers that we use
# carry.
file(READ "${doc}/libboost1.81-dev/copyright" boost)
string(FIND "${boost}" "\n\nLicense: BSL-1.0\n Boost Software License" at)
if(at LESS 0)
  message(FATAL_ERROR "Boost's copyright file holds no Boost Software License")
endif()
math(EXPR at "${at} + 2")
string(SUBSTRING "${boost}" ${at} -1 boost)
string(FIND "${boost}" "\n\n" end)
string(SUBSTRING "${boost}" 0 ${end} boost)
file(WRITE "${stage}/licenses/boost.txt" "${boost}\n")

file(REMOVE "${OUT}")
file(GLOB entries RELATIVE "${stage}" "${stage}/*")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT}" --format=zip
                        ${entries}
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write ${OUT}")
endif()
file(REMOVE_RECURSE "${stage}")
