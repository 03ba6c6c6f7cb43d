/*
 * Hands the process arguments to tapcatMain and returns its result as exit status.
 */
#include "main/app.hpp"

int main(int argc, char** argv) {
    return tapcat::tapcatMain(argc, argv);
}
