# The bundle: build/bundle/ with python/, app_packages/, lib/ and bin/.
set(YARVEL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(YARVEL_BUNDLE_BIN ${YARVEL_BUNDLE_DIR}/bin)
set(YARVEL_BUNDLE_LIB ${YARVEL_BUNDLE_DIR}/lib)
set(YARVEL_APP_PACKAGES ${YARVEL_BUNDLE_DIR}/app_packages)
set(YARVEL_PYTHON_HOME ${YARVEL_BUNDLE_DIR}/python)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${YARVEL_BUNDLE_BIN})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${YARVEL_BUNDLE_LIB})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
# Programs in bin/ find the libraries in lib/ wherever the bundle lives.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_BUILD_RPATH "\$ORIGIN/../lib")
set(CMAKE_INSTALL_RPATH "\$ORIGIN/../lib")

file(MAKE_DIRECTORY ${YARVEL_BUNDLE_BIN} ${YARVEL_BUNDLE_LIB} ${YARVEL_APP_PACKAGES}
     ${YARVEL_PYTHON_HOME}/lib/python3)
# Without the dist-packages link Debian's NumPy imports as an empty namespace package.
file(CREATE_LINK /usr/lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}
     ${YARVEL_PYTHON_HOME}/lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR} SYMBOLIC)
file(CREATE_LINK /usr/lib/python3/dist-packages
     ${YARVEL_PYTHON_HOME}/lib/python3/dist-packages SYMBOLIC)

# Copies Python glue (package __init__.py files) into app_packages/ at build time.
# yarvel_add_python_files(TARGET t DESTINATION pkg/dir FILES a.py b.py)
function(yarvel_add_python_files)
  cmake_parse_arguments(ARG "" "TARGET;DESTINATION" "FILES" ${ARGN})
  set(outputs)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(name ${file} NAME)
    set(out ${YARVEL_APP_PACKAGES}/${ARG_DESTINATION}/${name})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${out}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${outputs})
endfunction()
