#pragma once
// Process-wide identity and logging set-up shared by the program and tests.

class QCoreApplication;

namespace velmarinth {

inline constexpr const char *kAppName = "Velmarinth";
inline constexpr const char *kAppVersion = "1.0.35";
inline constexpr const char *kOrgDomain = "velmarinth.app";
// The installed menu entry is "<id>.desktop"; windows name it so the desktop
// groups them under that entry's name and icon.
inline constexpr const char *kDesktopEntryId = "app.velmarinth.Velmarinth";

// Organisation and application names, domain and version; with these the
// per-user locations and QSettings resolve to the program's own folders.
void applyApplicationIdentity();

// A settings write cut short (the program killed while it wrote) leaves the
// native settings file's lock behind, the file itself being replaced whole.
// Removed when its process is gone (a live one's stays); true when one was.
bool removeStaleSettingsLock();

// "*.debug=true" with verbose, else "*.debug=false"; VELMARINTH_DEBUG set to
// exactly "1" turns debug output on.
void applyLogFilter(bool verbose);

} // namespace velmarinth
