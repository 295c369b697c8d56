#pragma once

#include <memory>

#include "http/router.h"
#include "server/app_state.h"

namespace kestrune::server {

// The route table of the service, every handler bound to `state`.
http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace kestrune::server
