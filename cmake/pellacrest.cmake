# pellacrest_library(NAME name DEPS ...): one static library from every .cpp below this folder
# (except tests/ and tools/), plus one GoogleTest binary from tests/*.cpp when that folder has any.
# Sources that include Boost.Asio or Beast are built in the "heavy" job pool.
set(PELLACREST_LSAN_SUPP "${CMAKE_SOURCE_DIR}/tests/lsan.supp")
# Tests that open GTK/WebKit windows or talk to a real Secret Service. The libraries' lasting
# allocations are suppressed by the function that makes them, which LeakSanitizer only sees in
# full allocation stacks; those make other tests many times slower, so only these record them.
set(PELLACREST_FULL_LEAK_STACKS "^(DispatchGtk|SecretServiceKeyStore|MasterKeyKeyring|ReceiverPrintPage|EngineStubGtk)\\.")

# Sets ENVIRONMENT and TIMEOUT on the tests gtest_discover_tests found in `target` (its default
# TEST_LIST), adding full allocation stacks for PELLACREST_FULL_LEAK_STACKS. CMake 3.25 splits a
# list given to its PROPERTIES, so only the first variable of ENVIRONMENT would reach the tests;
# a file CTest reads after the discovery sets them whole.
function(pellacrest_test_properties target timeout)
  set(env "${ARGN}")
  set(full_env "${ARGN}")
  list(TRANSFORM full_env REPLACE "^(ASAN_OPTIONS=.*)$" "\\1:fast_unwind_on_malloc=0")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==] TIMEOUT ${timeout})\n"
    "  set(full \${${target}_TESTS})\n"
    "  list(FILTER full INCLUDE REGEX [==[${PELLACREST_FULL_LEAK_STACKS}]==])\n"
    "  if(full)\n"
    "    set_tests_properties(\${full} PROPERTIES ENVIRONMENT [==[${full_env}]==])\n"
    "  endif()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Sets `out` when `file` includes Boost.Asio/Beast or one of our headers that does.
function(pellacrest_includes_asio file out)
  file(STRINGS "${file}" incs REGEX "^#include[ ]*[<\"]")
  set(result FALSE)
  foreach(line IN LISTS incs)
    if(line MATCHES "boost/(asio|beast)")
      set(result TRUE)
      break()
    endif()
    if(line MATCHES "\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      foreach(h IN LISTS PELLACREST_ASIO_HEADERS)
        get_filename_component(hname "${h}" NAME)
        if(h STREQUAL inc OR inc STREQUAL hname)
          set(result TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(result)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Headers of ours that pull in Boost.Asio/Beast, directly or through another such header.
file(GLOB_RECURSE _pc_headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/*.hpp")
list(FILTER _pc_headers EXCLUDE REGEX "/(build|node_modules)/")
set(PELLACREST_ASIO_HEADERS)
foreach(pass RANGE 3)
  foreach(h IN LISTS _pc_headers)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${h}")
    if(rel IN_LIST PELLACREST_ASIO_HEADERS)
      continue()
    endif()
    pellacrest_includes_asio("${h}" heavy)
    if(heavy)
      list(APPEND PELLACREST_ASIO_HEADERS "${rel}")
    endif()
  endforeach()
endforeach()

# Splits `sources` into those that build in the heavy pool and the rest.
function(pellacrest_split_heavy sources light_out heavy_out)
  set(light)
  set(heavy)
  foreach(src IN LISTS sources)
    pellacrest_includes_asio("${src}" is_heavy)
    if(is_heavy)
      list(APPEND heavy "${src}")
    else()
      list(APPEND light "${src}")
    endif()
  endforeach()
  set(${light_out} "${light}" PARENT_SCOPE)
  set(${heavy_out} "${heavy}" PARENT_SCOPE)
endfunction()

function(pellacrest_library)
  cmake_parse_arguments(PL "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(lib_src)
  foreach(src IN LISTS all_src)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${src}")
    if(NOT (rel MATCHES "(^|/)(tests|tools|fuzz)/" OR rel STREQUAL "main.cpp"))
      list(APPEND lib_src "${src}")
    endif()
  endforeach()
  pellacrest_split_heavy("${lib_src}" light heavy)
  if(NOT light AND NOT heavy)
    # Header-only or empty so far: still a target others can link.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${PL_NAME}_empty.cpp")
    file(WRITE "${stub}" "// placeholder translation unit\n")
    list(APPEND light "${stub}")
  endif()
  add_library(${PL_NAME} STATIC ${light})
  if(heavy)
    add_library(${PL_NAME}_heavy OBJECT ${heavy})
    set_target_properties(${PL_NAME}_heavy PROPERTIES JOB_POOL_COMPILE heavy)
    target_include_directories(${PL_NAME}_heavy PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${PL_NAME}_heavy PUBLIC ${PL_DEPS})
    target_compile_definitions(${PL_NAME}_heavy PUBLIC BOOST_ASIO_NO_DEPRECATED)
    pellacrest_precompile(${PL_NAME}_heavy ASIO)
    target_sources(${PL_NAME} PRIVATE $<TARGET_OBJECTS:${PL_NAME}_heavy>)
  endif()
  target_include_directories(${PL_NAME} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${PL_NAME} PUBLIC ${PL_DEPS})
  target_compile_definitions(${PL_NAME} PUBLIC BOOST_ASIO_NO_DEPRECATED)

  if(PELLACREST_TESTS)
    file(GLOB_RECURSE test_src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_src)
      pellacrest_split_heavy("${test_src}" test_light test_heavy)
      add_executable(${PL_NAME}_tests ${test_light})
      if(test_heavy)
        add_library(${PL_NAME}_tests_heavy OBJECT ${test_heavy})
        set_target_properties(${PL_NAME}_tests_heavy PROPERTIES JOB_POOL_COMPILE heavy)
        target_link_libraries(${PL_NAME}_tests_heavy PRIVATE ${PL_NAME} ${PL_TEST_DEPS} GTest::gtest GTest::gmock)
        pellacrest_precompile(${PL_NAME}_tests_heavy ASIO_TEST)
        pellacrest_test_code(${PL_NAME}_tests_heavy)
        target_sources(${PL_NAME}_tests PRIVATE $<TARGET_OBJECTS:${PL_NAME}_tests_heavy>)
      endif()
      target_link_libraries(${PL_NAME}_tests PRIVATE ${PL_NAME} ${PL_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      pellacrest_precompile(${PL_NAME}_tests TEST)
      pellacrest_test_code(${PL_NAME}_tests)
      set(path_users)
      if(test_heavy)
        set(path_users ${PL_NAME}_tests_heavy)
      endif()
      pellacrest_test_paths(${PL_NAME}_tests DATA "${CMAKE_CURRENT_SOURCE_DIR}/tests/data" USERS ${path_users})
      # Suites named *KeyringPeer* run only inside tests/peers/keyring.sh, and DISABLED_ cases only
      # in a child the test binary starts itself, each from an outer test of the same binary; on
      # their own they could only skip.
      gtest_discover_tests(${PL_NAME}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-*KeyringPeer*:*DISABLED_*")
      pellacrest_test_properties(${PL_NAME}_tests 300
        "LSAN_OPTIONS=suppressions=${PELLACREST_LSAN_SUPP}:print_suppressions=0"
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
        "G_SLICE=always-malloc"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
        "PELLACREST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endfunction()
