/*
 * Hands the arguments after the program name to tvxadmMain and exits with its code.
 */
#include <string>
#include <vector>

#include "client/tvxadm/admin_server.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vantrel::tvxadm::tvxadmMain(args);
}
