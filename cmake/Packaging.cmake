# What an installed tree holds besides the programs and the plug-in: manual
# pages and bash completion made by the programs themselves from their option
# tables, the guides and the examples; and the Debian package of all of it
# (cpack -G DEB).

if(TARGET pmx-host AND TARGET pmx-meter-sim AND NOT CMAKE_CROSSCOMPILING)
  set(pmx_generated ${PROJECT_BINARY_DIR}/generated)
  set(pmx_generated_files)
  foreach(program pmx-host pmx-meter-sim)
    foreach(kind man-page bash-completion)
      if(kind STREQUAL "man-page")
        set(output ${pmx_generated}/man/${program}.1)
      else()
        set(output ${pmx_generated}/completion/${program})
      endif()
      add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${pmx_generated}/man ${pmx_generated}/completion
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DARGUMENT=--${kind}
                -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
        COMMENT "Writing ${program} ${kind}"
        VERBATIM)
      list(APPEND pmx_generated_files ${output})
    endforeach()
  endforeach()
  add_custom_target(pmx_manuals ALL DEPENDS ${pmx_generated_files})

  install(FILES ${pmx_generated}/man/pmx-host.1 ${pmx_generated}/man/pmx-meter-sim.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${pmx_generated}/completion/pmx-host ${pmx_generated}/completion/pmx-meter-sim
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES README.md docs/bench-host.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES tools/meter_sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME meter-sim.md)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/examples)
endif()

set(CPACK_PACKAGE_NAME "pmx4410tq-bench")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Bench host, meter simulator and plug-in for the PMX4410TQ three-phase meter")
set(CPACK_PACKAGE_CONTACT "pmx4410tq maintainers <pmx4410tq@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
