# Installs the build into a scratch prefix, checks what lands there, builds the consumer project
# (tests/consumer) against it with find_package and with pkg-config, and once more with the
# documented one-line pkg-config recipe, runs the three programs, and runs the installed orvalis-run
# on its demo with the plugin it finds by itself.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE=... -DCXX=... [-DCXX_FLAGS=...]
#         [-DWITH_RUNNER=ON] -P ConsumeInstalledToolkit.cmake
foreach(required BUILD_DIR WORK_DIR CONSUMER_SOURCE CXX)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run_step("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed layout: the library under its versioned names, the headers, the package files.
file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib ${prefix}/lib64 ${prefix}/lib/*-linux-gnu)
set(libdir "")
foreach(dir ${libdirs})
  if(EXISTS ${dir}/libOrvalis.so.1.0)
    set(libdir ${dir})
  endif()
endforeach()
if(libdir STREQUAL "")
  message(FATAL_ERROR "libOrvalis.so.1.0 is not installed under ${prefix}")
endif()
foreach(file ${libdir}/libOrvalis.so ${libdir}/libOrvalis.so.1 ${prefix}/include/orvalis/stat.h
        ${prefix}/include/orvalis/nrutil.h ${prefix}/include/orvalis/OrvalisExport.h
        ${libdir}/cmake/Orvalis/OrvalisConfig.cmake ${libdir}/cmake/Orvalis/OrvalisConfigVersion.cmake
        ${libdir}/cmake/Orvalis/OrvalisTargets.cmake ${libdir}/pkgconfig/orvalis.pc)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(private random_fill.h simplex_warning.h)
  if(EXISTS ${prefix}/include/orvalis/${private})
    message(FATAL_ERROR "a header of the library's own code is installed: ${private}")
  endif()
endforeach()

# Each installed header stands alone with the installed include folder only.
file(GLOB headers ${prefix}/include/orvalis/*.h)
foreach(header ${headers})
  run_step("compiling ${header} alone" ${CXX} -std=c++17 -fsyntax-only -x c++ -I${prefix}/include/orvalis ${header})
endforeach()

# The consumer, through the CMake package and through pkg-config.
set(consumer_build ${WORK_DIR}/consumer)
run_step("configuring the consumer" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
         ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build} -DCMAKE_PREFIX_PATH=${prefix}
         -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run_step("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
# The recipe of docs/developing.md, c++ consumer.cpp $(pkg-config --cflags --libs orvalis): the
# program finds the library at run time through the run path the pkg-config file gives, with no
# library path set.
find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
run_step("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig ${pkg_config} --cflags --libs orvalis)
string(STRIP "${step_output}" recipe_flags)
separate_arguments(recipe_flags UNIX_COMMAND "${recipe_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
run_step("building with the pkg-config recipe" ${CXX} -std=c++17 ${extra_flags} ${CONSUMER_SOURCE}/consumer.cpp
         ${recipe_flags} -o ${consumer_build}/consumer_recipe)
foreach(program consumer_package consumer_pkgconfig consumer_recipe)
  run_step("running ${program}" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${consumer_build}/${program})
  message(STATUS "${program}: ${step_output}")
endforeach()

# The installed runner: its own engine by default, and for the desktop method its stand-in host
# and its plugin found from where it lies.
if(WITH_RUNNER)
  run_step("the installed orvalis-run" ${CMAKE_COMMAND} -E env --unset=ORVALIS_PLUGIN
           ${prefix}/bin/orvalis-run --demo --quiet --out ${WORK_DIR}/demo-engine)
  run_step("the installed orvalis-run, desktop method" ${CMAKE_COMMAND} -E env --unset=ORVALIS_PLUGIN
           ${prefix}/bin/orvalis-run --demo --quiet --method desktop-fast --out ${WORK_DIR}/demo)
  string(FIND "${step_output}" "plugin '${libdir}/libOrvalis.so'" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed orvalis-run did not take the installed plugin:\n${step_output}")
  endif()
endif()
message(STATUS "installed toolkit consumed")
