// The process logger: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/15 16:04:15 "), written with one write call so
// that lines from different tasks never interleave.
//
//   tv::logLine(tv::concat(name, ": tradevane: connected cid=", cid));
#pragma once

#include <string_view>

namespace tv {

void logLine(std::string_view line);

// Writes all of `text` to a file descriptor, unbuffered, going on after
// partial writes and interrupted calls; a descriptor that fails ends it
// silently, as there is nowhere left to report that.
void writeAll(int fd, std::string_view text);

}  // namespace tv
