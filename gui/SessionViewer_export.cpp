// The session viewer's exports: the MP4 and GIF routes, the export sheet's
// fill and wiring, the export bar and the end of an export.

#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"

namespace velmarinth {

ViewerDialogs &SessionViewer::dialogs() const
{
    return m_dialogs ? *m_dialogs : DesktopViewerDialogs::instance();
}

} // namespace velmarinth
