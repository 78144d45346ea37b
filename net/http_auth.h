// Basic authentication (RFC 7617) of the HTTP server.
#pragma once

#include <string>
#include <vector>

namespace tarvex {

// The header line of a 401 answer.
extern const char kHttpAuthChallenge[];

// Whether one of the request's header lines is an Authorization header
// (name in any case) of the Basic scheme whose credentials decode to user,
// a colon and password. The credentials are compared in constant time.
// Any thread.
bool HttpBasicAuthPasses(const std::vector<std::string>& headerLines, const std::string& user,
                         const std::string& password);

}  // namespace tarvex
