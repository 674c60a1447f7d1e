#pragma once
// The dark theme's colours. Widgets build their style sheets from a palette
// value constructed on the stack. Plus two helpers for text that may arrive
// as HTML (AI write-ups, pasted notes).

#include <QString>

namespace velmarinth {

struct ThemePalette {
    const char *background = "#111114";
    const char *surface = "#18181b";
    const char *surfaceRaised = "#242428";
    const char *surfaceHover = "#2c2c32";
    const char *surfaceHighlight = "#323238";
    const char *panel = "#1a1a1e";
    const char *textPrimary = "#FFFFFF";
    const char *textSecondary = "#a1a1aa";
    const char *textMuted = "#71717a";
    const char *accent = "#6C63FF";
    const char *accentHover = "#7B73FF";
    const char *danger = "#E5484D";
    const char *dangerSoft = "#E5484D40";
    const char *warning = "#FBBF24";
    const char *success = "#34D399";
    const char *indicator = "#FBBF24";
    const char *error = "#FF453A";
    const char *border = "#27272a";
    const char *borderSubtle = "#1f1f23";
    const char *scrim = "rgba(0, 0, 0, 0.6)";
    const char *floatingSurface = "rgba(34, 34, 40, 0.95)";
    const char *shadow = "rgba(0, 0, 0, 0.5)";
    const char *surfaceSunken = "#222228";
    const char *toolButton = "#2c2c32";
    const char *hairline = "rgba(255,255,255,0.08)";
    const char *icon = "#e4e4e7";
};

bool looksLikeRichText(const QString &text);
QString richTextToPlain(const QString &text);

} // namespace velmarinth
