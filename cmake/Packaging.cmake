# The packages that CPack makes.
#
# Linux: a Debian package.
#   cmake --build --preset linux && (cd build/linux && cpack -G DEB)
# gives tillwire_<version>_<architecture>.deb: the programs in /usr/bin, the
# man pages (cmake/ManPages.cmake), the manual, the test print and an example
# configuration in /usr/share/doc/tillwire, the configuration of the
# machine /etc/tillwire/Tillwire.ini as a conffile, and the watcher's unit
# template tillwire-watch@.service, whose system user tillwire and folder
# /var/spool/tillwire the maintainer scripts in packaging/ make. tests/e2e/
# test_debian_package.py installs it and runs it as an ordinary user and as
# the user tillwire.
#
# Windows: the program folder (${TILLWIRE_DIST_DIR}) as a zip, and
# an installer that puts the same files into one folder with Start-menu
# entries for Setup and the watcher, and on request starts the watcher at
# logon.
#   cmake --build --preset win32 && (cd build/win32 && cpack)
# gives Tillwire-<version>-win32.zip and Tillwire-<version>-win32.exe; the
# win64 preset makes the same for the x86_64 programs, whose installer the
# tests run under wine64 (tests/e2e/test_installer.py).
if(NOT WIN32)
  set(tillwire_packaging "${CMAKE_SOURCE_DIR}/packaging")
  set(tillwire_doc share/doc/tillwire)

  # The changelog's newest entry must be this version: a release adds its
  # entry to packaging/changelog.
  file(STRINGS "${tillwire_packaging}/changelog" tillwire_changelog_top LIMIT_COUNT 1)
  if(NOT tillwire_changelog_top MATCHES "^tillwire \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with an entry for version ${PROJECT_VERSION}: "
      "add one (format of deb-changelog(5)) for this release")
  endif()
  set(tillwire_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
  add_custom_command(
    OUTPUT "${tillwire_changelog_gz}"
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${tillwire_packaging}/changelog" "${tillwire_changelog_gz}"
    DEPENDS "${tillwire_packaging}/changelog"
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS "${tillwire_changelog_gz}")

  install(TARGETS tillwire ecr-emulator RUNTIME DESTINATION bin)  # tillwire-watch: watch/CMakeLists.txt
  # One service per configuration, tillwire-watch@NAME for /etc/tillwire/
  # NAME.ini; none is enabled by the package. /lib, not /usr/lib: where
  # Debian 12 keeps the units of its packages.
  install(FILES "${tillwire_packaging}/tillwire-watch@.service" DESTINATION /lib/systemd/system)
  install(FILES
    "${CMAKE_SOURCE_DIR}/shipped/Manual Utilizator.htm"
    "${CMAKE_SOURCE_DIR}/shipped/print.dat"
    "${tillwire_packaging}/Tillwire.ini.example"
    "${tillwire_packaging}/copyright"
    "${tillwire_packaging}/README.Debian"
    "${tillwire_changelog_gz}"
    DESTINATION "${tillwire_doc}")
  # Completion of the three programs' options and of --config's *.ini files.
  install(FILES
    "${tillwire_packaging}/bash-completion/tillwire"
    "${tillwire_packaging}/bash-completion/tillwire-watch"
    "${tillwire_packaging}/bash-completion/ecr-emulator"
    DESTINATION share/bash-completion/completions)
  # Rotation of the services' protocol traces in /var/log/tillwire, the
  # folder the unit makes for them (LogsDirectory=).
  install(FILES "${tillwire_packaging}/tillwire.logrotate" DESTINATION /etc/logrotate.d RENAME tillwire)
  # The configuration of the whole machine, the last place the driver looks.
  install(FILES "${tillwire_packaging}/Tillwire.ini.example" DESTINATION /etc/tillwire RENAME Tillwire.ini)
  # dpkg keeps a changed configuration over upgrades and asks before
  # replacing it; a purge removes it.
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "/etc/tillwire/Tillwire.ini\n/etc/logrotate.d/tillwire\n")

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGE_NAME "tillwire")
  set(CPACK_PACKAGE_VENDOR "Kestrava Software Development")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_CONTACT "Tillwire developers <dev@tillwire.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch driver for electronic cash registers on a serial port")
  set(CPACK_PACKAGE_DESCRIPTION [=[
Tillwire lets a shop's point-of-sale or accounting program drive an
electronic cash register (ECR) with a fiscal memory on a serial port. The
program writes a plain-text command file and runs tillwire, which sends each
line to the register as one command and writes the lines back with the
register's fiscal series, its status value and Ok or Er filled in. A journal
kept for every batch makes sure that no line is printed twice, whatever
happens between two runs.

tillwire-watch prints the command files that a program drops into a folder,
one at a time in the order they arrived, with the same journal; it runs as a
service per configuration (tillwire-watch@NAME), as the system user
tillwire.

The package also holds ecr-emulator, a cash register on a pseudo-terminal
for trying tillwire, or a program that uses it, without a till.]=])
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tillwire_<version>_<architecture>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # Depends: adduser for the maintainer scripts, then what dpkg-shlibdeps
  # finds for the programs, which CPack appends (tillwire and tillwire-watch
  # carry their C++ runtime, so they need only the C library).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
  # postinst makes the user tillwire (in dialout) and /var/spool/tillwire;
  # prerm stops running watchers; postrm purge removes the journals and an
  # empty spool folder, and leaves the user (see each script).
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/conffiles"
    "${tillwire_packaging}/postinst"
    "${tillwire_packaging}/prerm"
    "${tillwire_packaging}/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  include(CPack)
  return()
endif()

# The shipped files, taken from the assembled program folder so that the
# package holds exactly what was built there.
install(PROGRAMS
  "${TILLWIRE_DIST_DIR}/Setup.exe"
  "${TILLWIRE_DIST_DIR}/TillwireDOS.dat"
  "${TILLWIRE_DIST_DIR}/TillwireWIN32.dat"
  "${TILLWIRE_DIST_DIR}/TillwireWatch.exe"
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
  !insertmacro TillwireCloseWatcher
  Delete "$INSTDIR\Tillwire.exe"
  Delete "$INSTDIR\.tillwire-*"
  Delete "$INSTDIR\Tillwire-journals.lock"
  Delete "$INSTDIR\Tillwire-journals.active"
  Delete "$SMSTARTUP\Tillwire Watcher.lnk"
]=])
# A running watcher holds TillwireWatch.exe: it is asked to end (it finishes
# the line in flight) before the files are replaced or removed. A checkbox on
# the last page, off by default and absent from a silent install, puts it
# into the Startup folder; the page's text says what the watcher serves on
# this computer besides the folder (the checkbox has room for one line,
# the large text seven).
set(CPACK_NSIS_DEFINES [=[
  !macro TillwireCloseWatcher
    StrCpy $1 0
    tillwire_watcher_running:
      FindWindow $0 "TillwireWatch"
      IntCmp $0 0 tillwire_watcher_gone
      SendMessage $0 0x0010 0 0 /TIMEOUT=2000  ; WM_CLOSE, as its Exit
      Sleep 200
      IntOp $1 $1 + 1
      IntCmp $1 150 tillwire_watcher_gone tillwire_watcher_running
    tillwire_watcher_gone:
    IntCmp $1 0 +2
      Sleep 1000  ; the program ends a moment after its window
  !macroend
  !define MUI_FINISHPAGE_TEXT "Tillwire is installed.$\r$\n$\r$\nThe watcher below prints the command files dropped into its folder, and serves http://127.0.0.1:8411/ on this computer only: a status page and a print service for browser-based point-of-sale programs."
  !define MUI_FINISHPAGE_TEXT_LARGE
  !define MUI_FINISHPAGE_SHOWREADME ""
  !define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
  !define MUI_FINISHPAGE_SHOWREADME_TEXT "Start the Tillwire watcher at every logon"
  !define MUI_FINISHPAGE_SHOWREADME_FUNCTION TillwireStartWatcherAtLogon
  Function TillwireStartWatcherAtLogon
    SetOutPath "$INSTDIR"
    CreateShortCut "$SMSTARTUP\Tillwire Watcher.lnk" "$INSTDIR\TillwireWatch.exe"
  FunctionEnd
]=])
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS [=[
  !insertmacro TillwireCloseWatcher
]=])
# Shortcuts start in the install folder ($OUTPATH), where Setup looks for
# the driver builds, print.dat and the manual.
set(CPACK_NSIS_MENU_LINKS
  "Setup.exe" "Tillwire Setup"
  "TillwireWatch.exe" "Tillwire Watcher"
  "Manual Utilizator.htm" "Tillwire User Manual")

include(CPack)
