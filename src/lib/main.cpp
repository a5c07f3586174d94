// Kelvara POS: the desktop program of the hosted point-of-sale application.
#include "lib/startup.hpp"

int main(int argc, char** argv) { return kelvara::startup::run_program(argc, argv); }
