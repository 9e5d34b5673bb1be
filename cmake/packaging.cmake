# Installation of the four programs and the Debian package built from it by `cpack -G DEB`.
# Man pages are generated at build time from each program's --help with help2man, when the
# programs can run on the build machine (through CMAKE_CROSSCOMPILING_EMULATOR when cross
# compiling); otherwise they are left out with a message. Nothing here assumes the build
# machine is the target: the package architecture comes from the target toolchain.
include(GNUInstallDirs)

set(KESTRUM_PROGRAMS kestrum_flasher quorvel kestrum_ecusim kestrum_pkggen)
foreach(prog IN LISTS KESTRUM_PROGRAMS)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# ---- man pages ------------------------------------------------------------------------
option(KESTRUM_MANPAGES "Generate man pages from --help with help2man" ON)
set(kestrum_man_reason "")
find_program(KESTRUM_HELP2MAN help2man)
find_program(KESTRUM_GZIP gzip)
if(NOT KESTRUM_MANPAGES)
  set(kestrum_man_reason "KESTRUM_MANPAGES is OFF")
elseif(NOT KESTRUM_HELP2MAN OR NOT KESTRUM_GZIP)
  set(kestrum_man_reason "help2man or gzip not found (Debian: apt-get install help2man)")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(kestrum_man_reason "cross build without CMAKE_CROSSCOMPILING_EMULATOR: the programs cannot run here")
endif()

set(kestrum_man_desc_kestrum_flasher "flash ODX/PDX files into an ECU over CAN or DoIP")
set(kestrum_man_desc_quorvel "send one UDS request over DoIP, identify vehicles, listen for announcements")
set(kestrum_man_desc_kestrum_ecusim "simulated ECU for kestrum_flasher over DoIP or ISO-TP")
set(kestrum_man_desc_kestrum_pkggen "write a sample PDX/ODX-F flash package")

if(kestrum_man_reason)
  message(STATUS "Man pages skipped: ${kestrum_man_reason}")
else()
  set(man_dir ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_dir}/run)
  set(man_pages)
  foreach(prog IN LISTS KESTRUM_PROGRAMS)
    if(NOT TARGET ${prog})
      continue()
    endif()
    # help2man runs the wrapper, which runs the program (through the emulator if any) and
    # strips the log-line header from text the flasher writes through its logger. Each line of
    # the return codes ("   0) Programming Okay") is followed by an empty one, so that the man
    # page keeps one code a line instead of filling them into one paragraph.
    # The wrapper carries the program's name: help2man names the page after it.
    set(wrapper ${man_dir}/run/${prog})
    string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    file(GENERATE OUTPUT ${wrapper}
      CONTENT "#!/bin/sh\n${emulator} \"$<TARGET_FILE:${prog}>\" \"$@\" 2>&1 | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]+ : \\[ +\\] \\[KSTRMF\\] //; /^ +[0-9]+\\) /G'\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_command(
      OUTPUT ${man_dir}/${prog}.1.gz
      COMMAND ${KESTRUM_HELP2MAN} --no-info --section=1 --name=${kestrum_man_desc_${prog}}
              --version-string=${KESTRUM_VERSION}
              --output=${man_dir}/${prog}.1 ${wrapper}
      COMMAND ${CMAKE_COMMAND} -E remove -f ${man_dir}/${prog}.1.gz
      COMMAND ${KESTRUM_GZIP} -9n ${man_dir}/${prog}.1
      DEPENDS ${prog} ${wrapper}
      COMMENT "Man page of ${prog}"
      VERBATIM)
    list(APPEND man_pages ${man_dir}/${prog}.1.gz)
  endforeach()
  add_custom_target(kestrum_manpages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- Debian package -------------------------------------------------------------------
# Debian architecture of the target: asked of dpkg-architecture for the toolchain's
# multiarch triplet, else derived from the processor name. KESTRUM_DEB_ARCH overrides.
set(KESTRUM_DEB_ARCH "" CACHE STRING "Debian architecture of the package (empty: from the target toolchain)")
set(deb_arch "${KESTRUM_DEB_ARCH}")
if(NOT deb_arch AND CMAKE_LIBRARY_ARCHITECTURE)
  find_program(KESTRUM_DPKG_ARCHITECTURE dpkg-architecture)
  if(KESTRUM_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${KESTRUM_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(deb_arch "")
    endif()
  endif()
endif()
if(NOT deb_arch)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" proc)
  if(proc MATCHES "^(x86_64|amd64)$")
    set(deb_arch amd64)
  elseif(proc MATCHES "^(aarch64|arm64)$")
    set(deb_arch arm64)
  elseif(proc MATCHES "^arm")
    set(deb_arch armhf)
  elseif(proc MATCHES "^i.86$")
    set(deb_arch i386)
  else()
    set(deb_arch "${proc}")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR Kestrum)
set(CPACK_PACKAGE_VERSION ${KESTRUM_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ECU flash programming over UDS on CAN and DoIP")
set(CPACK_PACKAGE_DESCRIPTION "kestrum_flasher flashes PDX/ODX-F packages into an ECU over UDS on CAN (SocketCAN ISO-TP) or DoIP; quorvel sends single UDS requests over DoIP; kestrum_ecusim simulates an ECU and kestrum_pkggen writes sample packages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrum developers <kestrum@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
# Stripped with the toolchain's strip (CMAKE_STRIP), the target's own in a cross build.
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps needs the target's libraries and their package data; a cross build
# names the runtime packages instead.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libxml2, libzip4, libssl3")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
