// The core worker role with the tests' trust anchor and helper folder in place of the product's:
//   tunnel-helper-test-worker ANCHOR_FILE HELPER_FOLDER SESSION_FOLDER
// Tests copy it into a bin/ folder beside a lib/ folder holding the core library they sign.
#include <signal.h>

#include <fstream>
#include <iterator>

#include "tunnel-helper/quil_core_worker.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 64;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::ifstream anchor(argv[1]);
    quil::helper::CoreWorkerSettings settings;
    settings.anchorPem.assign(std::istreambuf_iterator<char>(anchor), {});
    settings.helperFolder = argv[2];
    quil::helper::QuilCoreWorker::run(argv[3], settings);
}
