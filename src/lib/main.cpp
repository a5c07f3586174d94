// Kelvara POS: the desktop program of the hosted point-of-sale application.
#include "lib/startup.hpp"

int main() { return kelvara::startup::run_program(); }
