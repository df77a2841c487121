// vadu_directory_lookup: this desktop has no directory service, so the body checks the input
// as a lookup would and then answers "not_supported"; a malformed input gets "invalid_request"
// with the sentence that says what is wrong. Nothing leaves the desktop.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// input: {"kind", "identifier", "hash"} (each a string or null) and "identifiers" when given.
// Always a failure answer (core::command_failure_json).
Json directory_lookup(const Json& input);

core::Task<Json> vadu_directory_lookup(HubCall call);

}  // namespace pellacrest::app
