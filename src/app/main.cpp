// Kelvara POS: the desktop program of the hosted point-of-sale application.
#include "app/startup.hpp"

int main(int argc, char** argv) { return kelvara::app::run_program(argc, argv); }
