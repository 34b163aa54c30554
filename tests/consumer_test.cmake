# Installs the build tree into a fresh prefix, builds tests/consumer against
# it with the CMake package and with pkg-config, and runs both programs on a
# database made by the installed tool.
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DDB=... -P consumer_test.cmake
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

# The installed libraries look for each other in the appliance's folder.
set(ENV{LD_LIBRARY_PATH} "${prefix}/lib")
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

file(REMOVE "${DB}")
run("${prefix}/bin/tarnwickdb" init)
foreach(program with_cmake_package with_pkg_config)
  run("${WORK_DIR}/build/${program}")
  if(NOT out STREQUAL "[{\"criteria\":[],\"keyword\":\"k\",\"name\":\"installed\"}]\n")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
endforeach()
message(STATUS "the installed package builds and runs")
