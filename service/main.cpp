/*
 * Passes the arguments and standard streams to serviceMain and returns its result.
 */
#include "service/service_main.h"

#include <iostream>

int main(int argc, char** argv) {
    return quil::service::serviceMain(argc, argv, std::cout, std::cerr);
}
