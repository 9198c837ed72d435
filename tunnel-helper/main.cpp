#include "tunnel-helper/dev_anchor.h"
#include "tunnel-helper/quil_tunnel_helper_main.h"

int main(int argc, char** argv) {
    return quil::helper::QuilTunnelHelperMain::run(argc, argv, quil::helper::kDevAnchorPem);
}
