// Where the tests find the source tree and what the build made. The paths
// name this clone and this build directory, so they are defined in one small
// unit generated for each build (paths.cpp in the build's tests/ folder):
// every other test unit is the same in any clone, and a compiler cache that
// clones share serves it.
//
//   Child hub({.argv = {tv::concat(testsupport::kTestkitDir, "/hub"), "--listen", "127.0.0.1:0"}});
#pragma once

namespace testsupport {

extern const char* const kSourceDir;      // the repository
extern const char* const kBuildDir;       // this build
extern const char* const kServiceBinary;  // the service, anthropic
extern const char* const kChatBinary;     // the terminal chat
extern const char* const kTestkitDir;     // the programs hub and model

}  // namespace testsupport
