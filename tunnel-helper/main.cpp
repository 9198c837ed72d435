/*
 * Collects the trusted folders, then runs the helper and exits with its result.
 */
#include "tunnel-helper/build_trust.h"
#include "tunnel-helper/dev_anchor.h"
#include "tunnel-helper/quil_tunnel_helper_main.h"

int main(int argc, char** argv) {
    quil::helper::FileTrust trust;
    for (const char* folder : quil::helper::kBuildTrustedFolders) {
        // An empty entry names no folder, so {"", "/a"} adds only "/a".
        if (*folder != '\0') {
            trust.trustedFolders.emplace_back(folder);
        }
    }
    return quil::helper::QuilTunnelHelperMain::run(argc, argv, quil::helper::kDevAnchorPem, trust);
}
