#pragma once
// The modal questions the session viewer puts to the user: where an export
// or a text file is saved, and whether a session really goes to the Trash.
// The viewer asks only through this interface, so a test answers in place
// of a person; DesktopViewerDialogs asks with the desktop's own dialogs.
//
// GUI thread only.

#include <QString>

class QWidget;

namespace velmarinth {

class ViewerDialogs {
public:
    virtual ~ViewerDialogs() = default;

    // The path the user chose, or empty when the dialog was cancelled.
    // proposedPath is the folder and file name the dialog starts with;
    // filter is a name filter such as "MPEG-4 video (*.mp4)". The chosen
    // name is returned as typed: no extension is added here.
    virtual QString saveFilePath(QWidget *parent, const QString &title, const QString &proposedPath,
                                 const QString &filter) = 0;

    // True only when the user chose the destructive action, whose button
    // reads confirmText; Cancel, Escape and closing the box give false.
    virtual bool confirmDestructive(QWidget *parent, const QString &title, const QString &text,
                                    const QString &informativeText, const QString &confirmText) = 0;
};

// QFileDialog and QMessageBox, modal over the parent.
class DesktopViewerDialogs final : public ViewerDialogs {
public:
    QString saveFilePath(QWidget *parent, const QString &title, const QString &proposedPath,
                         const QString &filter) override;
    bool confirmDestructive(QWidget *parent, const QString &title, const QString &text,
                            const QString &informativeText, const QString &confirmText) override;

    // The one instance the viewer uses when nobody gave it another.
    static DesktopViewerDialogs &instance();
};

} // namespace velmarinth
