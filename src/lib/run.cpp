#include "lib/run.h"

namespace hostdesk::lib {

int run(int, char**) { return 0; }

}  // namespace hostdesk::lib
