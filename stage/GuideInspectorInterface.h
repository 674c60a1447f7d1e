#pragma once
// What the application controller calls on the inspector's guide card and
// write-up box. The inspector implements it; the controller reaches it
// through the session viewer and skips a missing one. GUI thread only.

#include <QString>

namespace velmarinth {

class GuideInspectorInterface {
public:
    virtual ~GuideInspectorInterface() = default;
    // Empty texts show that no snapshot is selected.
    virtual void setGuideSnapshot(const QString &title, const QString &sourceLabel, const QString &time,
                                  const QString &position) = 0;
    virtual void setGuideWriteUpText(const QString &text) = 0;
    // Shows or hides the write-up's "Saved" note.
    virtual void setGuideUndoVisible(bool visible) = 0;
    // The write-up box's state: a note to rewrite (hasText), a write-up on
    // its way (writing: the box waits, read-only), a write-up that can be
    // undone (drafted: the Undo link).
    virtual void setGuideWriteUpState(bool hasText, bool writing, bool drafted) = 0;
    // The AI tokens left, shown beside the guide.
    virtual void setGuideTokens(int tokens) = 0;
    virtual void setGuideAnnotateTool(const QString &tool) = 0;
    virtual void setGuideCounts(int snapshots, int withNotes) = 0;
    virtual void setGuideIntro(const QString &text) = 0;
    // Hands over text still being typed (the write-up, the intro) through the
    // inspector's own signals. Called before the snapshot, the session or the
    // view changes, so the text reaches the snapshot it was typed for.
    virtual void flushPendingEdits() = 0;
};

} // namespace velmarinth
