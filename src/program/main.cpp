// The desktop program: all of start-up is in marrowby_lib::run.
#include "run.h"

int main() { marrowby_lib::run(); }
