#pragma once

// The font the whole interface is drawn in, set on the application once it exists (before any widget).
// Linux: the family that fontconfig prefers for Simplified Chinese sans-serif text, at the desktop's size, so
// that one font draws the Chinese and the Latin letters and digits alike. Left to the desktop's sans-serif,
// whose Latin font usually has no Chinese, every size would need two fonts (the Latin one and the Chinese one
// Qt falls back to), each found, opened and configured on the first screen. Nothing changes when no installed
// font covers Chinese. Windows: Microsoft YaHei at the system's size, or where it is missing (Wine among
// them) the first installed font that writes Simplified Chinese.
void applyInterfaceFont();
