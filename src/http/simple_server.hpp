// Adapts a SimpleHandler to the server's Handler.
#pragma once

#include "http/server.hpp"
#include "http/simple.hpp"

namespace wl::http {

Handler simpleHandler(SimpleHandler handler, SimpleOptions options = {});

}  // namespace wl::http
