/*
 * Hands the command line to runMain() and exits with its result.
 */
#include "control/app.hpp"

int main(int argc, char** argv) { return wl::control::runMain(argc, argv); }
