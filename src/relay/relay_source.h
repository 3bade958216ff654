// relay_source: who a connection comes from, as an operator groups
// addresses; internal to src/relay/. The relay's fair shares (connections
// before their header, joins per game, password attempts) are counted per
// source, so that one source cannot take what others need.
#pragma once

#include <string>
#include <string_view>

namespace vq::relay {

// The source of a remote address ("host:port", IPv6 hosts in brackets): an
// IPv4 address as it is ("192.0.2.7"), an IPv6 address as its /64
// ("2001:db8:1:2::/64"), an IPv4-mapped IPv6 address as the IPv4 address.
// Text that is no IP address is its own source.
std::string sourceOf(std::string_view remoteAddr);

}  // namespace vq::relay
