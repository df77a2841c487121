# pellacrest_library(NAME name DEPS ...): one static library from every .cpp below this folder
# (except tests/ and tools/), plus one GoogleTest binary from tests/*.cpp when that folder has any.
# Sources that include Boost.Asio or Beast are built in the "heavy" job pool.
set(PELLACREST_LSAN_SUPP "${CMAKE_SOURCE_DIR}/tests/lsan.supp")

function(pellacrest_library)
  cmake_parse_arguments(PL "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(light)
  set(heavy)
  foreach(src IN LISTS all_src)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${src}")
    if(rel MATCHES "(^|/)(tests|tools|fuzz)/" OR rel STREQUAL "main.cpp")
      continue()
    endif()
    file(STRINGS "${src}" asio_lines REGEX "#include[ ]*[<\"](boost/asio|boost/beast)")
    if(asio_lines)
      list(APPEND heavy "${src}")
    else()
      list(APPEND light "${src}")
    endif()
  endforeach()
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
    target_sources(${PL_NAME} PRIVATE $<TARGET_OBJECTS:${PL_NAME}_heavy>)
  endif()
  target_include_directories(${PL_NAME} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${PL_NAME} PUBLIC ${PL_DEPS})
  target_compile_definitions(${PL_NAME} PUBLIC BOOST_ASIO_NO_DEPRECATED)

  if(PELLACREST_TESTS)
    file(GLOB_RECURSE test_src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_src)
      add_executable(${PL_NAME}_tests ${test_src})
      set_target_properties(${PL_NAME}_tests PROPERTIES JOB_POOL_COMPILE heavy)
      target_link_libraries(${PL_NAME}_tests PRIVATE ${PL_NAME} ${PL_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${PL_NAME}_tests PRIVATE
        PELLACREST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        PELLACREST_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${PL_NAME}_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES
          ENVIRONMENT "LSAN_OPTIONS=suppressions=${PELLACREST_LSAN_SUPP}:print_suppressions=0;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;PELLACREST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
          TIMEOUT 900)
    endif()
  endif()
endfunction()
