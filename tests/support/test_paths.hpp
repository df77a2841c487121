// Where a test binary finds the source tree (PELLACREST_SOURCE_DIR) and its library's test data
// (PELLACREST_TEST_DATA). The folders are compiled into one small generated unit of each test
// binary rather than into every unit's flags, so clones in other folders share the compiler cache.
#pragma once

extern "C" const char pellacrest_source_dir_text[];
extern "C" const char pellacrest_test_data_text[];
