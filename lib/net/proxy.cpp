/*
 * Decides from environment variables whether a connection to a target goes directly, through an
 * http proxy, or fails. proxyFor drives the steps in order: loopback check, the variable for the
 * scheme, NO_PROXY, and only then parsing of the proxy URL, so a malformed proxy value is no error
 * for a target that bypasses it. The variables are read afresh on each call and no result is
 * cached. Matching is purely textual or by address: no name is resolved here.
 */
#include "lib/net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/base/base64.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace tv::net {
namespace {

// Both views point at storage owned elsewhere, the value at the process environment, so a Setting
// must not outlive a change to that variable. The name is kept for error messages.
struct Setting {
  std::string_view name;
  std::string_view value;  // empty: unset
};

Setting environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return {name, value};
  }
  return {};
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // ASCII only, so the result doesn't depend on the process locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One NO_PROXY entry against the target: "*" matches everything; an address
// or address/prefix matches addresses; "example.com" matches the host and its
// subdomains, ".example.com" only its subdomains; an entry with ":port" also
// needs that port.
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    boost::system::error_code ec;
    auto network = boost::asio::ip::make_network_v4(entry, ec);
    if (!ec) {
      auto address = boost::asio::ip::make_address_v4(host, ec);
      return !ec &&
             boost::asio::ip::make_network_v4(address, network.prefix_length()).canonical() ==
                 network.canonical();
    }
    auto network6 = boost::asio::ip::make_network_v6(entry, ec);
    if (!ec) {
      auto address = boost::asio::ip::make_address_v6(host, ec);
      return !ec &&
             boost::asio::ip::make_network_v6(address, network6.prefix_length()).canonical() ==
                 network6.canonical();
    }
    return false;
  }
  // Reads the first character, so the entry must not be empty. "[::1]:443" gives host "::1" and
  // port "443". Without brackets only a single colon separates a port; "2001:db8::5" has several
  // and is taken whole as an address.
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (auto colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  const std::string wanted = lowerCase(entryHost);
  // An entry such as ":443" leaves no host, and front() below needs a character.
  if (wanted.empty()) return false;
  if (wanted.front() == '.') {
    return host.size() > wanted.size() && host.ends_with(wanted);
  }
  // The character before the suffix must be a dot: for "example.com", host "a.example.com" has one
  // at 13 - 11 - 1 = 1, while "badexample.com" has a 'd' at 2 and is refused. The size check keeps
  // that index from wrapping below zero.
  return host == wanted || (host.size() > wanted.size() && host.ends_with(wanted) &&
                            host[host.size() - wanted.size() - 1] == '.');
}

bool excludedByNoProxy(const std::string& host, std::string_view port) {
  std::string_view list = environment("NO_PROXY", "no_proxy").value;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Blank entries, as in "a,,b", are skipped here because entryMatches relies on a non-empty
    // one.
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
  }
  return false;
}

std::string basicAuthorization(std::string_view userinfo) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(userinfo.data());
  return "Basic " + base64(std::span(bytes, userinfo.size()));
}

Result<ProxyEndpoint> parseProxyURL(const Setting& setting) {
  std::string withScheme(setting.value);
  // Without this, "proxy.example:3128" would be read as a URL whose scheme is "proxy.example".
  if (withScheme.find("://") == std::string::npos) withScheme = "http://" + withScheme;
  auto parsed = boost::urls::parse_uri(withScheme);
  // Boost.URL 1.81 reads "http://proxy:x/" as an empty port followed by the
  // path "x/": after an authority a path must start with a slash.
  if (!parsed || parsed->host().empty() ||
      (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
    return fail(concat(setting.name, ": not a proxy URL"));
  }
  const std::string scheme = lowerCase(parsed->scheme());
  if (scheme != "http") {
    // An https proxy wants TLS to itself and a socks one another protocol:
    // plain CONNECT would only fail later, and less clearly.
    return fail(concat(setting.name, ": proxy scheme ", quote(scheme),
                       " is not supported (only http proxies are)"));
  }
  ProxyEndpoint proxy;
  proxy.host = std::string(parsed->encoded_host_address());
  // Stored without brackets, since connectTcp hands the host to make_address, which takes a bare
  // IPv6 address.
  proxy.host = std::string(stripBrackets(proxy.host));
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  // userinfo() undoes percent-encoding, so "svc:p%40ss" is encoded to base64 as "svc:p@ss".
  if (parsed->has_userinfo()) proxy.authorization = basicAuthorization(parsed->userinfo());
  return proxy;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string name = lowerCase(stripBrackets(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  return !ec && address.is_loopback();
}

Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host,
                                              std::string_view port) {
  if (isLoopbackHost(host)) return std::nullopt;
  // Compared as given, so the scheme must arrive in lower case, as parseURL leaves it; anything
  // else selects HTTP_PROXY.
  const bool secure = scheme == "wss" || scheme == "https";
  const Setting setting =
      secure ? environment("HTTPS_PROXY", "https_proxy") : environment("HTTP_PROXY", "http_proxy");
  if (setting.value.empty()) return std::nullopt;
  // entryMatches lower-cases only the entry, so the host has to be normalised here.
  if (excludedByNoProxy(lowerCase(stripBrackets(host)), port)) return std::nullopt;
  Result<ProxyEndpoint> proxy = parseProxyURL(setting);
  if (!proxy) return fail(std::move(proxy.error()));
  return std::optional<ProxyEndpoint>(std::move(*proxy));
}

}  // namespace tv::net
