// The process's start and end: run mode, saved tunnels, the control server, the wait for a
// signal, and the shutdown that stops every tunnel and waits for every connector to exit.
#pragma once

namespace wl::control {

int runMain(int argc, char** argv);

}  // namespace wl::control
