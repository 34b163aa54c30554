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
# By hand at C++20, as a makefile would: pkg-config's flags set no
# language standard (the headers need C++17 or later). Its RUNPATH names
# the prefix's lib folder, as a program in a non-system prefix must.
run(pkg-config --cflags --libs tarnwickdb)
if(out MATCHES "-std=")
  message(FATAL_ERROR "pkg-config's flags force a language standard: ${out}")
endif()
separate_arguments(flags UNIX_COMMAND "${out}")
run(c++ -std=c++20 -I "${CONSUMER_DIR}/include" "${CONSUMER_DIR}/consumer.cpp" ${flags}
    "-Wl,--enable-new-dtags,-rpath,${prefix}/lib" -o "${WORK_DIR}/build/by_hand")
# The example, as its own project against the prefix.
run(${CMAKE_COMMAND} -S "${EXAMPLE_DIR}" -B "${WORK_DIR}/example" "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/example")

set(db "${WORK_DIR}/scratch.db")
run("${prefix}/bin/tarnwickdb" --db "${db}" init)
foreach(program with_cmake_package with_pkg_config by_hand)
  run("${WORK_DIR}/build/${program}" "${db}")
  if(NOT out STREQUAL "[{\"criteria\":[],\"keyword\":\"k\",\"name\":\"installed\"}]\n")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
endforeach()
# The example, twice on its own file: what it adds it deletes again.
set(example_db "${WORK_DIR}/example.db")
run("${prefix}/bin/tarnwickdb" --db "${example_db}" init)
foreach(round 1 2)
  run("${WORK_DIR}/example/basic_usage" "${example_db}")
  if(NOT out MATCHES "has 1 bookmark\\(s\\):\n  Holidays: holiday photos {")
    message(FATAL_ERROR "the example printed: ${out}")
  endif()
endforeach()
run("${prefix}/bin/tarnwickdb" --db "${example_db}" --json bookmark list 1026)
if(NOT out STREQUAL "[]\n")
  message(FATAL_ERROR "the example left bookmarks: ${out}")
endif()
message(STATUS "the installed package and the example build and run")
