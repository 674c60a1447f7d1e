#pragma once
// Text a user typed or pasted into a one-line field that becomes a stored
// name: the receiver's name (what senders list, kept in settings.json) and
// a snapshot's title (kept in recap.json). A paste may carry line breaks,
// tabs, NUL or other control characters and may be any length; what is kept
// is one line, bounded.
//
// Stateless; any thread.

#include <QString>

namespace velmarinth {

// The receiver name's bound: one DNS-SD instance label holds 63 bytes, so a
// longer name would be advertised cut anyway.
inline constexpr qsizetype kMaxReceiverNameUnits = 63;
// A snapshot title's bound (the rail and the deck show one line of it).
inline constexpr qsizetype kMaxTitleUnits = 200;

// Every control character (C0, DEL, C1, the line and paragraph separators)
// becomes a space, runs of blanks become one space, blanks at both ends go,
// and the result is cut to `maxUnits` UTF-16 units without splitting a
// character pair (nor leaving a blank at the end). An unpaired surrogate
// becomes U+FFFD.
QString oneLineText(const QString &text, qsizetype maxUnits);

} // namespace velmarinth
