# The Windows package: the program folder (${TILLWIRE_DIST_DIR}) as a zip, and
# an installer that puts the same files into one folder with a Start-menu
# entry for Setup.
#   cmake --build --preset win32 && (cd build/win32 && cpack)
# gives Tillwire-<version>-win32.zip and Tillwire-<version>-win32.exe; the
# win64 preset makes the same for the x86_64 programs, whose installer the
# tests run under wine64 (tests/e2e/test_installer.py).
if(NOT WIN32)
  return()
endif()

# The shipped files, taken from the assembled program folder so that the
# package holds exactly what was built there.
install(PROGRAMS
  "${TILLWIRE_DIST_DIR}/Setup.exe"
  "${TILLWIRE_DIST_DIR}/TillwireDOS.dat"
  "${TILLWIRE_DIST_DIR}/TillwireWIN32.dat"
  DESTINATION .)
install(FILES
  "${TILLWIRE_DIST_DIR}/print.dat"
  "${TILLWIRE_DIST_DIR}/Manual Utilizator.htm"
  DESTINATION .)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "64")
  set(tillwire_package_system win64)
  # The x86_64 programs need NSIS's amd64 stub, chosen by "Target
  # amd64-unicode" before the script. CPack passes extra makensis arguments
  # split at blanks, so a small wrapper adds this one whole.
  find_program(TILLWIRE_MAKENSIS makensis)
  if(TILLWIRE_MAKENSIS)
    set(tillwire_makensis_wrapper "${CMAKE_BINARY_DIR}/makensis-amd64")
    file(WRITE "${tillwire_makensis_wrapper}"
      "#!/bin/sh\nexec \"${TILLWIRE_MAKENSIS}\" \"-XTarget amd64-unicode\" \"$@\"\n")
    file(CHMOD "${tillwire_makensis_wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CPACK_NSIS_EXECUTABLE "${tillwire_makensis_wrapper}")
  endif()
else()
  set(tillwire_package_system win32)
endif()

set(CPACK_GENERATOR "ZIP;NSIS")
# Values reach CPack as written here (the NSIS commands below hold backslashes).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "Tillwire")
set(CPACK_PACKAGE_VENDOR "Kestrava Software Development")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tillwire: batch driver for electronic cash registers on a serial port")
set(CPACK_PACKAGE_FILE_NAME "Tillwire-${PROJECT_VERSION}-${tillwire_package_system}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tillwire")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The zip unpacks into one folder named like the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# Setup writes Tillwire.ini and Tillwire.exe beside itself, so the folder must
# stay writable for the shop's ordinary user accounts: a folder under C:\ is,
# one under Program Files is not.
set(CPACK_NSIS_INSTALL_ROOT "C:")
set(CPACK_NSIS_PACKAGE_NAME "Tillwire ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Tillwire ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/setup/art/tillwire.ico")
set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/setup/art/tillwire.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "Setup.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_LIST_DIR}/installer-notice.txt")
# The uninstaller removes what the installer put there and the driver that
# Setup installed beside it (Tillwire.exe), with the temporary files of the
# answer writer. It keeps the shop's data: the configuration Tillwire.ini and
# the batch journals Tillwire-*.journal, and with them the folder.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  Delete "$INSTDIR\Tillwire.exe"
  Delete "$INSTDIR\.tillwire-*"
]=])
# Shortcuts start in the install folder ($OUTPATH), where Setup looks for
# the driver builds, print.dat and the manual.
set(CPACK_NSIS_MENU_LINKS
  "Setup.exe" "Tillwire Setup"
  "Manual Utilizator.htm" "Tillwire User Manual")

include(CPack)
