// Handlers for task types whose subsystem is not part of this build yet. Each ends the attempt
// with a final error that says which part is missing, so a queued task is archived once (and can
// be enqueued again later) instead of waiting for ever or being retried in a loop. A subsystem's
// real handler replaces its entry here when it lands.
#pragma once

#include <map>
#include <string>

#include "internal/taskqueue/runner.h"

namespace navoq::server {

// Task type → handler, for the types of document import, knowledge build and web clipping.
std::map<std::string, taskqueue::Handler> unbuiltTaskHandlers();

}  // namespace navoq::server
