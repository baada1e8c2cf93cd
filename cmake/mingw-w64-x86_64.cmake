# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, for std::thread). Boost is header-only for us: its headers are
# looked up under PRINTER_LINK_WINDOWS_ROOT, a folder that holds only them, so
# no Linux system header can slip into the Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${PRINTER_LINK_WINDOWS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tries pass the variable on to their own configure runs.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PRINTER_LINK_WINDOWS_ROOT)

# One .exe with no MinGW runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
