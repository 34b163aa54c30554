# Installs the build tree into a fresh prefix, builds tests/consumer against
# it with the CMake package and with pkg-config, and runs both programs on a
# database of their own made by the installed tool, with no LD_LIBRARY_PATH;
# builds the examples the same way and runs them; builds tests/consumer
# again in a project that adds the source tree with add_subdirectory; finds
# the manual page and the shell completion as the README says; uninstalls
# as the README says, which leaves nothing of the package.
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DEXAMPLE_DIR=... -DWORK_DIR=...
#         -P consumer_test.cmake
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
# Below C++17 the headers' first word is what they need, not an error deep
# inside them.
run(pkg-config --cflags tarnwickdb)
separate_arguments(cflags UNIX_COMMAND "${out}")
execute_process(COMMAND c++ -std=c++14 -fsyntax-only -I "${CONSUMER_DIR}/include" ${cflags}
                "${CONSUMER_DIR}/consumer.cpp" RESULT_VARIABLE rc ERROR_VARIABLE err)
string(REGEX MATCH "error:[^\n]*" first_error "${err}")
if(rc EQUAL 0 OR NOT first_error MATCHES "need C\\+\\+17 or later")
  message(FATAL_ERROR "built at C++14, the first error is not that C++17 is needed (${rc}):\n${err}")
endif()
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
run("${prefix}/bin/tarnwickdb" --db "${example_db}" bookmark add 1026 Holidays "holiday photos"
    "{\"ext\":[\"jpg\"]}")
run("${WORK_DIR}/example/list_bookmarks" "${example_db}")
if(NOT out STREQUAL "Holidays: {\"ext\":[\"jpg\"]}\n")
  message(FATAL_ERROR "list_bookmarks printed: ${out}")
endif()

# From the source tree, in a project with tests of its own: the library
# builds and works, and its tests stay out of that project.
get_filename_component(source_dir "${CONSUMER_DIR}/../.." ABSOLUTE)
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}/../consumer_subdir" -B "${WORK_DIR}/subdir"
    "-DTARNWICK_SOURCE_DIR=${source_dir}")
run(${CMAKE_CTEST_COMMAND} -N --test-dir "${WORK_DIR}/subdir")
if(NOT out MATCHES "consumer_own_test" OR NOT out MATCHES "Total Tests: 1\n")
  message(FATAL_ERROR "the project with the library as a subdirectory has these tests:\n${out}")
endif()
run(${CMAKE_COMMAND} --build "${WORK_DIR}/subdir" --target with_subdirectory --parallel 2)
run("${WORK_DIR}/subdir/with_subdirectory" "${db}")
if(NOT out STREQUAL "[{\"criteria\":[],\"keyword\":\"k\",\"name\":\"installed\"}]\n")
  message(FATAL_ERROR "with_subdirectory printed: ${out}")
endif()

# The manual page, found with the prefix's bin on PATH or its share/man on
# MANPATH; the completion, where bash-completion looks under the prefix.
set(page "${prefix}/share/man/man1/tarnwickdb.1")
unset(ENV{MANPATH})
set(path "$ENV{PATH}")
set(ENV{PATH} "${prefix}/bin:${path}")
run(man -w tarnwickdb)
if(NOT out STREQUAL "${page}\n")
  message(FATAL_ERROR "with ${prefix}/bin on PATH, man finds: ${out}")
endif()
set(ENV{PATH} "${path}")
set(ENV{MANPATH} "${prefix}/share/man:")
run(man -w tarnwickdb)
if(NOT out STREQUAL "${page}\n")
  message(FATAL_ERROR "with ${prefix}/share/man on MANPATH, man finds: ${out}")
endif()
unset(ENV{MANPATH})
run(bash -c "source '${prefix}/share/bash-completion/completions/tarnwickdb' && complete -p tarnwickdb")
if(NOT out MATCHES "-F _tarnwickdb tarnwickdb")
  message(FATAL_ERROR "the installed completion defines: ${out}")
endif()

# Uninstalling: the manifest's files, then the package's own directories.
run(sh -c "xargs -d '\\n' rm -f < '${BUILD_DIR}/install_manifest.txt' &&
  find '${prefix}/include/tarnwickdb' '${prefix}/share/tarnwickdb' '${prefix}/lib/cmake/tarnwickdb' \
    -depth -type d -empty -delete")
file(GLOB_RECURSE left RELATIVE "${prefix}" "${prefix}/*")
file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE "${prefix}" "${prefix}/*")
list(FILTER dirs INCLUDE REGEX "(^|/)tarnwickdb$")
if(left OR dirs)
  message(FATAL_ERROR "the uninstall left: ${left} ${dirs}")
endif()
message(STATUS "the installed package and the examples build and run, found and uninstalled")
