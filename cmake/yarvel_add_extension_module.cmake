# Adds a pybind11 extension module at its dotted path under bundle/app_packages/.
#   yarvel_add_extension_module(TARGET t MODULE pkg.sub.name SOURCES ... [LIBS ...])
# The module file is app_packages/pkg/sub/name.<abi>.so; it finds bundle/lib/ through its run-path.
function(yarvel_add_extension_module)
  cmake_parse_arguments(ARG "" "TARGET;MODULE" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts ${ARG_MODULE})
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" subdir "${parts}")
  set(outdir ${YARVEL_APP_PACKAGES})
  set(up "..")
  if(subdir)
    set(outdir ${YARVEL_APP_PACKAGES}/${subdir})
    foreach(p IN LISTS parts)
      string(APPEND up "/..")
    endforeach()
  endif()
  pybind11_add_module(${ARG_TARGET} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_LIBS})
  set_target_properties(${ARG_TARGET} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${outdir}
    BUILD_RPATH "\$ORIGIN/${up}/lib"
    INSTALL_RPATH "\$ORIGIN/${up}/lib"
    CXX_VISIBILITY_PRESET hidden)
endfunction()
