# Cross-compiling the Windows build with mingw-w64 (x86_64), which the tests
# run under wine64. The posix thread model: GoogleTest needs std::mutex;
# -static links winpthread in as well. The same header floor as the shipped
# i686 build, so that code calling what XP lacks fails here too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
set(CMAKE_RC_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
# Statically linked: the programs need only the DLLs every Windows has.
# Marked for DEP and ASLR with the relocations kept, as the i686 build is,
# and for 64-bit ASLR (--high-entropy-va: bases above 4 GB).
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -static-libgcc -static-libstdc++ -Wl,--nxcompat,--dynamicbase,--high-entropy-va,--enable-reloc-section")
