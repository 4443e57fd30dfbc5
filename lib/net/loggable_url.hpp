// How error texts and log lines name a URL: scheme://host:port/path and
// nothing else. User information ("svc:PASSWORD@") is a credential, and a
// query or a fragment may carry a token, so neither is ever shown; a port
// left out of a ws, wss, http or https URL is shown as its default.
//
//   loggableURL("ws://svc:PASSWORD@hub.example/ws?token=t") == "ws://hub.example:80/ws"
//
// Every error text built from a URL that came from configuration or the
// environment names it through this function.
#pragma once

#include <string>
#include <string_view>

namespace tv::net {

// A URL that does not parse is cut by its text: the part up to the last
// "@" of what follows the scheme and the query and fragment are dropped,
// so that what remains holds no credential whatever the mistake in it.
std::string loggableURL(std::string_view url);

}  // namespace tv::net
