// The reachability check of an SMTP host: can a TCP connection be opened to it?
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::core {

// "host:port", or "[host]:port" for a host with a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::int64_t port);

// Opens a TCP connection to the host and port within 2 seconds (name resolution included) and
// closes it at once; nothing is sent. The error names the address and the cause.
Status TestTCPConnection(std::string_view host, std::int64_t port);

}  // namespace quillora::core
