# Build speed: ccache as the compiler launcher and precompiled headers for the costly include
# sets (Asio for the units of the heavy pool, GoogleTest for the test binaries).

find_program(PELLACREST_CCACHE_PROGRAM ccache)
if(PELLACREST_CCACHE_PROGRAM)
  set(_pc_ccache_default ON)
else()
  set(_pc_ccache_default OFF)
endif()
option(PELLACREST_CCACHE "Compile through ccache (on by default when it is installed)" ${_pc_ccache_default})
# Measured with bench/build_time.py sample on this tree: the GoogleTest
# header saves about 8% of a test unit's compile; the Asio header saves about 3% of an Asio
# unit, less than building the header itself costs, and raises the unit's peak memory.
option(PELLACREST_PCH "Precompiled headers for the test binaries" ON)
option(PELLACREST_PCH_ASIO "Precompiled Asio headers for the units of the heavy pool" OFF)
# Test units compile at -O0, so parsing is a larger share: the Asio header saves about 13% of an
# Asio test unit's compile (six units 105 -> 92 CPU-s), its build about 9 s once per binary.
option(PELLACREST_PCH_ASIO_TESTS "Precompiled Asio headers for the Asio test units" ON)

# Test code (the test binaries' own units) compiles without optimisation in Debug builds, the
# sanitizer build among them; the code under test keeps its -O1 and the sanitizers. Measured with
# bench/build_time.py sample: it halves a test unit's compile (mail_probe_tests 77 -> 37 CPU-s).
option(PELLACREST_TEST_CODE_O0 "Test units compile with -O0 in Debug builds" ON)
# In the sanitizer build test units keep line tables only (-g1): its reports still name the
# test's file and line; the debug build keeps full debug info for stepping through tests.
# Measured side by side: 5-7% of a test unit's compile (onsite_start_tests 21.9 -> 20.8 CPU-s,
# json_read_tests 20.1 -> 18.7).
option(PELLACREST_TEST_CODE_G1 "Test units carry line tables only in the sanitizer build" ON)

# pellacrest_test_code(target): `target` holds test units.
function(pellacrest_test_code target)
  if(PELLACREST_TEST_CODE_O0)
    target_compile_options(${target} PRIVATE $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>>:-O0>)
  endif()
  if(PELLACREST_TEST_CODE_G1 AND PELLACREST_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g1>)
  endif()
endfunction()

# Asio's and Beast's non-template functions are compiled once (core/asio_compiled.cpp), not in
# every unit that includes them. Every unit must see the same setting. Measured with
# bench/build_time.py sample: listener.cpp 70.7 -> 63.0 CPU-s, mail_stream.cpp 54.2 -> 48.3.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# The sanitizer build drops variable tracking (where an optimised-out local lives, for a
# debugger): at -O1 it is a sixth to a fifth of a unit's compile. The line tables sanitizer
# reports need stay. CPU seconds per compile: listener.cpp 42.3 -> 34.0, mail_stream.cpp
# 34.2 -> 28.3, loopback_sign_in.cpp 27.9 -> 24.5.
if(PELLACREST_SANITIZE)
  add_compile_options(-fno-var-tracking)
endif()

# ccache takes a unit built with a precompiled header only with these sloppiness settings: it
# cannot see __TIME__ or #define changes through the header, and the header's .gch is always
# newer than the build's start. Set here so every build gets them, whatever the environment.
set(PELLACREST_CCACHE_SLOPPINESS "pch_defines,time_macros,include_file_mtime,include_file_ctime")
if(PELLACREST_CCACHE AND PELLACREST_CCACHE_PROGRAM)
  foreach(lang C CXX)
    set(given "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    get_filename_component(given_name "${given}" NAME)
    # A launcher given by hand is kept unless it is plain ccache, which gets the settings too.
    if(given STREQUAL "" OR given_name STREQUAL "ccache")
      if(NOT given STREQUAL "")
        set(PELLACREST_CCACHE_PROGRAM "${given}")
      endif()
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=${PELLACREST_CCACHE_SLOPPINESS}" "${PELLACREST_CCACHE_PROGRAM}")
    endif()
  endforeach()
  set(PELLACREST_CCACHE_IN_USE ON)
else()
  set(PELLACREST_CCACHE_IN_USE OFF)
endif()

# Headers every unit of the heavy pool parses: Asio's coroutine and I/O core, plus the JSON and
# formatting headers nearly all of them include. Only system headers, so the precompiled header
# is the same in every clone and ccache can share it.
set(PELLACREST_PCH_COMMON_HEADERS
  <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(PELLACREST_PCH_ASIO_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/post.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/ip/tcp.hpp>)
set(PELLACREST_PCH_TEST_HEADERS <gtest/gtest.h> <tests/support/test_paths.hpp>)

# pellacrest_precompile(target KIND): KIND is ASIO, TEST or ASIO_TEST.
function(pellacrest_precompile target kind)
  if(NOT PELLACREST_PCH AND NOT kind STREQUAL "ASIO")
    return()
  endif()
  if(kind STREQUAL "ASIO" AND NOT PELLACREST_PCH_ASIO)
    return()
  endif()
  if(kind STREQUAL "ASIO_TEST" AND NOT PELLACREST_PCH_ASIO_TESTS)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY PELLACREST_HAS_PCH ON)
  set(headers ${PELLACREST_PCH_COMMON_HEADERS})
  if(kind MATCHES "ASIO")
    list(APPEND headers ${PELLACREST_PCH_ASIO_HEADERS})
  endif()
  if(kind MATCHES "TEST")
    list(APPEND headers ${PELLACREST_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(PELLACREST_CCACHE_IN_USE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # So ccache's preprocessor mode sees the header as a pragma and hashes the .gch itself.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endfunction()

# pellacrest_test_paths(target [DATA folder]): PELLACREST_SOURCE_DIR and PELLACREST_TEST_DATA for
# a test binary's units (`users`: the target and its object libraries) and the one unit of the
# binary that holds them. A path in every unit's flags would make each clone miss the cache.
function(pellacrest_test_paths target)
  cmake_parse_arguments(TP "" "DATA" "USERS" ${ARGN})
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp")
  string(REPLACE "\\" "\\\\" source_text "${CMAKE_SOURCE_DIR}")
  string(REPLACE "\\" "\\\\" data_text "${TP_DATA}")
  file(CONFIGURE OUTPUT "${generated}" CONTENT
    "extern \"C\" const char pellacrest_source_dir_text[] = \"@source_text@\";\n\
extern \"C\" const char pellacrest_test_data_text[] = \"@data_text@\";\n" @ONLY)
  target_sources(${target} PRIVATE "${generated}")
  foreach(user IN LISTS TP_USERS target)
    target_compile_definitions(${user} PRIVATE PELLACREST_SOURCE_DIR=pellacrest_source_dir_text
                                               PELLACREST_TEST_DATA=pellacrest_test_data_text)
    get_property(has_pch TARGET ${user} PROPERTY PELLACREST_HAS_PCH)
    if(NOT has_pch)
      # With a precompiled header the declarations come in through it.
      target_compile_options(${user} PRIVATE "SHELL:-include tests/support/test_paths.hpp")
    endif()
  endforeach()
endfunction()
