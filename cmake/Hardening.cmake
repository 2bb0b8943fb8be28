# The hardening Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all; stack clash and control-flow
# protection as dpkg 1.22 adds them, Debian 12's dpkg does not yet), for
# every native Linux target:
#   - the stack protector on functions with arrays or address-taken locals;
#   - stack clash protection: big stack frames are probed page by page, so a
#     frame can never jump over the guard page into another mapping;
#   - control-flow protection (x86: end-branch instructions and shadow stack
#     markings; the linked programs carry no CET note yet, since Debian 12's
#     C start files are built without it, but the code is ready for it);
#   - format strings checked, a non-literal one without arguments an error;
#   - _FORTIFY_SOURCE=2: checked variants of memcpy, read, snprintf and the
#     like wherever the compiler knows the buffer's size. It needs the
#     optimiser, so only the optimised builds have it (Release,
#     RelWithDebInfo, MinSizeRel; not Debug, not an empty build type), and
#     not under the sanitizers, whose interceptors do that checking;
#   - position-independent executables (ASLR for the program itself);
#   - RELRO with immediate binding: every symbol resolved at start, then the
#     relocated data and the whole GOT made read-only.
# tools/check-hardening checks the programs for these; tools/build-and-test
# runs it and fails on any lintian hardening-no-* tag of the package.
#
# The Windows builds' counterpart (DEP and ASLR marks) lives in the mingw
# toolchain files. The fuzz preset goes without: its targets are never
# shipped and libFuzzer brings its own instrumentation.
if(WIN32 OR TILLWIRE_FUZZ)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# -fPIE for every object, -pie for every executable.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Stack clash protection exists on most of Debian's architectures,
# control-flow protection on x86 only: each where the compiler takes it.
foreach(tillwire_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "TILLWIRE_HAS${tillwire_flag}" tillwire_flag_known)
  check_cxx_compiler_flag(${tillwire_flag} ${tillwire_flag_known})
  if(${tillwire_flag_known})
    add_compile_options(${tillwire_flag})
  endif()
endforeach()

if(NOT TILLWIRE_SANITIZE)
  # -U first: a _FORTIFY_SOURCE already in CPPFLAGS (a distribution's own
  # build) is replaced rather than redefined, which -Werror would refuse.
  set(tillwire_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${tillwire_optimised}:-U_FORTIFY_SOURCE>" "$<${tillwire_optimised}:-D_FORTIFY_SOURCE=2>")
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
