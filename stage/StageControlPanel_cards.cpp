// The builders of the inspector's remaining cards and context pages. Each
// returns null (a context page: nothing, and the card keeps an empty page at
// its index) until that card is built here; the frame places whatever they
// return and every routine skips a control that does not exist.
//
// A card built here stores its controls in the panel's members named after
// them (m_autoZoomSwitch, m_cameraSwitch, …): setSmartProject, the pills'
// switches and the page syncs find them there.

#include "stage/StageControlPanel.h"

namespace velmarinth::stage {

QWidget *StageControlPanel::makeZoomCard() { return nullptr; }
QWidget *StageControlPanel::makeCameraCard() { return nullptr; }
QWidget *StageControlPanel::makeIPhoneCard() { return nullptr; }
QWidget *StageControlPanel::makeTextCard() { return nullptr; }
QWidget *StageControlPanel::makeAudioCard() { return nullptr; }
QWidget *StageControlPanel::makeAnnotationsCard() { return nullptr; }
QWidget *StageControlPanel::makeAiLauncher() { return nullptr; }
QWidget *StageControlPanel::makeGuideCard() { return nullptr; }

// The AT section's tool row: an empty row until the annotation tools join it.
QWidget *StageControlPanel::makeAnnotateTools() { return new QWidget; }

QWidget *StageControlPanel::buildOutputPanel() { return nullptr; }
QWidget *StageControlPanel::buildBannerPanel() { return nullptr; }
QWidget *StageControlPanel::buildZoomPanel() { return nullptr; }
QWidget *StageControlPanel::buildBlurPanel() { return nullptr; }
QWidget *StageControlPanel::makeMomentPanel() { return nullptr; }
QWidget *StageControlPanel::buildSnapshotPanel() { return nullptr; }

void StageControlPanel::syncPendingCards() {}
void StageControlPanel::syncBannerExtras() {}

} // namespace velmarinth::stage
