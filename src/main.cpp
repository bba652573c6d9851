#include "lib/run.h"

int main(int argc, char** argv) { return hostdesk::lib::run(argc, argv); }
