// Which pool a request runs on (http::ListenerOptions::placement); declared in routes.cpp beside
// the route table.
#pragma once

#include "http/listener.hpp"
#include "http/request.hpp"

namespace quillora::server {

http::RunOn RoutePlacement(const http::Request& req);

}  // namespace quillora::server
