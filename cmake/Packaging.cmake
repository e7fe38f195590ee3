# What an installed tree holds besides the programs and the plug-in: manual
# pages and bash completion made by the programs themselves from their option
# tables, the guides and the examples; and the Debian package of all of it
# (cpack -G DEB), with the copyright, changelog and description of
# packaging/debian/.

set(CPACK_PACKAGE_NAME "pmx4410tq-bench")
# Debian keeps a package's documents, copyright and changelog in a folder
# named after the package.
set(pmx_docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})

set(PMX_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer of the Debian package (cpack -G DEB), as: Name <user@example.org>")
if(PMX_PACKAGE_MAINTAINER AND
   NOT PMX_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@. ]+>$")
  message(FATAL_ERROR "PMX_PACKAGE_MAINTAINER \"${PMX_PACKAGE_MAINTAINER}\" is not of the form "
                      "Name <user@host.domain>")
endif()

if(TARGET pmx-host AND TARGET pmx-meter-sim AND NOT CMAKE_CROSSCOMPILING)
  set(pmx_generated ${PROJECT_BINARY_DIR}/generated)
  set(pmx_generated_files)
  foreach(program pmx-host pmx-meter-sim)
    set(page ${pmx_generated}/man/${program}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pmx_generated}/man
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DARGUMENT=--man-page
              -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
      COMMAND ${CMAKE_COMMAND} -DINPUT=${page} -DOUTPUT=${page}.gz
              -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
              ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
      COMMENT "Writing ${program} man-page"
      VERBATIM)
    set(completion ${pmx_generated}/completion/${program})
    add_custom_command(OUTPUT ${completion}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pmx_generated}/completion
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DARGUMENT=--bash-completion
              -DOUTPUT=${completion} -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
      COMMENT "Writing ${program} bash-completion"
      VERBATIM)
    list(APPEND pmx_generated_files ${page} ${page}.gz ${completion})
  endforeach()
  add_custom_target(pmx_manuals ALL DEPENDS ${pmx_generated_files})

  install(FILES ${pmx_generated}/man/pmx-host.1.gz ${pmx_generated}/man/pmx-meter-sim.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${pmx_generated}/completion/pmx-host ${pmx_generated}/completion/pmx-meter-sim
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES README.md docs/bench-host.md DESTINATION ${pmx_docdir})
  install(FILES tools/meter_sim/README.md DESTINATION ${pmx_docdir} RENAME meter-sim.md)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/examples)
endif()

# The package is native (this tree is its upstream), so its changelog is
# changelog.gz; the entry is signed by the maintainer configured above.
set(pmx_debian ${PROJECT_BINARY_DIR}/generated/debian)
configure_file(packaging/debian/changelog.in ${pmx_debian}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c
  INPUT_FILE ${pmx_debian}/changelog
  OUTPUT_FILE ${pmx_debian}/changelog.gz
  RESULT_VARIABLE pmx_gzip_status)
if(NOT pmx_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip ${pmx_debian}/changelog failed: ${pmx_gzip_status}")
endif()
install(FILES packaging/debian/copyright ${pmx_debian}/changelog.gz DESTINATION ${pmx_docdir})

set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Bench host, meter simulator and plug-in for the PMX4410TQ three-phase meter")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/debian/description)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PMX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingChecks.cmake)
include(CPack)
