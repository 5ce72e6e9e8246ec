# Compiler flags, ccache and mold.
add_compile_options(-Wall -Wextra)
if(YARVEL_WERROR)
  add_compile_options(-Werror)
endif()

find_program(YARVEL_CCACHE ccache)
if(YARVEL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${YARVEL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${YARVEL_CCACHE})
endif()

find_program(YARVEL_MOLD mold)
if(YARVEL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The interpreter is Debian's, whatever python3 comes first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter for the bundle" FORCE)
set(PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter for pybind11" FORCE)
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed Development.Module)
find_package(pybind11 CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
