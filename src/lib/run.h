#pragma once

namespace hostdesk::lib {

// The process entry: reads the switches, sets up logging and the runtime,
// builds the desktop shell and runs it. Returns the process exit code.
int run(int argc, char** argv);

}  // namespace hostdesk::lib
