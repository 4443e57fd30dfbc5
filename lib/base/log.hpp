// The process logger: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/15 16:04:15 "), written with one write call so
// that lines from different tasks never interleave.
//
//   tv::logLine(tv::concat(name, ": tradevane: connected cid=", cid));
//
// A line carries text from outside (thread identifiers, the hub's error
// texts), so the logger, not each caller, keeps it to one bounded line:
// control characters (line breaks included, DEL too) are written as escapes
// ("\n", "\r", "\t", "\x1b"), a final line feed of the caller's is dropped,
// and a line longer than kMaxLogLine bytes after escaping is cut at a UTF-8
// boundary and ends with kLogLineCut. Lines without control characters are
// written as given.
#pragma once

#include <cstddef>
#include <string_view>

namespace tv {

// The most bytes of a line after the prefix, the cut marker included.
inline constexpr std::size_t kMaxLogLine = 8 * 1024;
// Ends a line that was cut.
inline constexpr std::string_view kLogLineCut = " ...[cut]";

void logLine(std::string_view line);

// Writes all of `text` to a file descriptor, unbuffered, going on after
// partial writes and interrupted calls; a descriptor that fails ends it
// silently, as there is nowhere left to report that.
void writeAll(int fd, std::string_view text);

}  // namespace tv
