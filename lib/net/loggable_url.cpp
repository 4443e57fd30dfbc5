#include "lib/net/loggable_url.hpp"

#include <boost/url/parse.hpp>

#include "lib/base/strings.hpp"

namespace tv::net {

namespace {

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return {};
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unparsable URL: the scheme as written, then what follows it up to the
// query or fragment, less everything up to its last "@". A path with an "@"
// of its own is cut short too; for a URL that is wrong anyway that is the
// safe side.
std::string cutByText(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t separator = url.find("://");
  const std::size_t restStart = separator == std::string_view::npos ? 0 : separator + 3;
  std::string_view rest = url.substr(restStart);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return concat(url.substr(0, restStart), rest);
}

}  // namespace

std::string loggableURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Boost.URL 1.81 reads "ws://host:port/x" as an empty port followed by the
  // path "port/x"; after an authority a path must start with a slash.
  if (!parsed || !parsed->has_authority() ||
      (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
    return cutByText(url);
  }
  const std::string scheme = lowerCase(parsed->scheme());
  std::string_view port = parsed->port();
  if (!parsed->has_port() || port.empty()) port = defaultPort(scheme);
  return concat(scheme, "://", std::string_view(parsed->encoded_host()), port.empty() ? "" : ":",
                port, std::string_view(parsed->encoded_path()));
}

}  // namespace tv::net
