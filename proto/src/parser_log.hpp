#pragma once

namespace proto {

// Sends the generated code's own complaints (a string that is not UTF-8, met while parsing
// or serializing) to our log instead of standard error. Takes effect once per process.
void route_parser_log();

}  // namespace proto
