# Cross-compiling the shipped Windows build with mingw-w64 (i686).
#
# The oldest Windows the shipped programs must start on is XP SP3:
# - _WIN32_WINNT/WINVER 0x0501 make the headers hide every function XP lacks,
#   so a newer call is a compile error rather than a program that will not
#   load there;
# - the win32 thread model: the posix one links winpthread, which imports
#   AddVectoredExceptionHandler and other calls that the programs never need.
#   This build has no tests (they run in the x86_64 build under wine64), so
#   nothing here needs std::thread or std::mutex.
# tools/check-pe then compares every import with tools/pe-import-baseline.txt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
set(CMAKE_RC_FLAGS_INIT "-D_WIN32_WINNT=0x0501 -DWINVER=0x0501")
# Statically linked: the programs need only the DLLs every Windows has. The
# PE header asks for Windows 4.0 (95/NT 4) as the oldest system; the linker's
# default, set here so that a newer binutils cannot raise it unnoticed.
#
# Marked for DEP (--nxcompat) and ASLR (--dynamicbase), which newer Windows
# apply and XP's loader starts like any other program. ASLR needs the base
# relocations kept in the executable (.reloc). binutils 2.36 and later do all
# this by default; written here so that a linker with other defaults cannot
# drop them unnoticed, and tools/check-pe checks the marks and the relocations.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -static-libgcc -static-libstdc++ -Wl,--major-os-version,4,--minor-os-version,0,--major-subsystem-version,4,--minor-subsystem-version,0 -Wl,--nxcompat,--dynamicbase,--enable-reloc-section")
