/*
 * Runs vxsetup with the process arguments, a spawning runner, and the standard output and error
 * streams.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "support/session/session.h"
#include "support/vxsetup/vxsetup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vantrel::session::SpawnRunner runner;
    return vantrel::vxsetup::vxsetupMain(args, &runner, stdout, stderr);
}
