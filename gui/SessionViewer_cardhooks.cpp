// Stand-ins for the write-up card's and the filmstrip's refresh members until
// their own files define them; the snapshot model calls these at the points
// where the card and the strip have to follow it.
#include "gui/SessionViewer.h"

namespace velmarinth {

void SessionViewer::refreshRecapCard() {}

void SessionViewer::refreshRecapScope() {}

void SessionViewer::rebuildSnapshotCards() {}

} // namespace velmarinth
