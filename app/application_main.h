// The program's entry: command line, main loop, signals and shutdown.
#pragma once

namespace quilm::app {

// Runs the application: makes the application's native modules known to the host
// (registerAppModules), creates the application delegate, has it finish launching on the main
// queue and runs the main loop until SIGINT or SIGTERM (status 0) or until the JavaScript ends
// the application with nativeHost.exit(code) (status code). Then it stops the host, releases
// the views and the window, and finishes the stream proxy (no more clients, the requests under
// way and its sources' work ended) before the process's exit handlers run. After a stop signal
// that shutdown has a few seconds; a shutdown still running then ends the process with 0 at
// once. Returns the status; 2 for a bad command line.
//   quilm [--bundle PATH] [--launch-options JSON]
int applicationMain(int argc, char** argv);

}  // namespace quilm::app
