/*
 * Holds one process-wide pointer to the tray's marks, without owning it; installing replaces it.
 */
#include "host/tray_item_marks.h"

namespace quil::host {

namespace {

TrayItemMarks* g_installed = nullptr;

}  // namespace

void installTrayItemMarks(TrayItemMarks* marks) {
    g_installed = marks;
}

TrayItemMarks* installedTrayItemMarks() {
    return g_installed;
}

}  // namespace quil::host
