// veltro-run: the test engine without a window, for the bench and the
// production line.
#include "cli/runner.h"

int main(int argc, char** argv) {
    return veltro::cli::RunVeltro(argc, argv);
}
