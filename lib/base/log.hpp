// The process logger: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/15 16:04:15 "), written with one write call so
// that lines from different tasks never interleave.
//
//   tv::logLine(tv::concat(name, ": tradevane: connected cid=", cid));
#pragma once

#include <string_view>

namespace tv {

void logLine(std::string_view line);

}  // namespace tv
