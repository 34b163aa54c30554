# Installs the build tree into a fresh prefix, builds tests/consumer against
# it with the CMake package and with pkg-config, and runs both programs on a
# database of their own made by the installed tool, with no LD_LIBRARY_PATH.
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -P consumer_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY "${WORK_DIR}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

unset(ENV{LD_LIBRARY_PATH})
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
# By hand at C++14, as a makefile would: pkg-config's flags come later. Its
# RUNPATH names only the prefix, which does not cover what the library needs.
run(pkg-config --cflags --libs tarnwickdb)
separate_arguments(flags UNIX_COMMAND "${out}")
run(c++ -std=c++14 -I "${CONSUMER_DIR}/include" "${CONSUMER_DIR}/consumer.cpp" ${flags}
    "-Wl,--enable-new-dtags,-rpath,${prefix}/lib" -o "${WORK_DIR}/build/by_hand")

set(db "${WORK_DIR}/scratch.db")
run("${prefix}/bin/tarnwickdb" --db "${db}" init)
foreach(program with_cmake_package with_pkg_config by_hand)
  run("${WORK_DIR}/build/${program}" "${db}")
  if(NOT out STREQUAL "[{\"criteria\":[],\"keyword\":\"k\",\"name\":\"installed\"}]\n")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
endforeach()
message(STATUS "the installed package builds and runs")
