// Text from outside (devices, servers, images, the store) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

// Returns the text with every byte or character that a terminal could act on replaced by a
// visible escape "\xNN" (lower-case hex): C0 controls other than tab, DEL, and the C1
// controls, whether sent as raw bytes 0x80-0x9F or UTF-8 encoded (U+0080-U+009F; each of
// its two bytes is escaped). Bytes that are not part of well-formed UTF-8 are escaped too,
// so a terminal in an 8-bit mode cannot take one for a C1 control. Well-formed UTF-8
// otherwise passes unchanged. With keepNewlines, line feeds pass as well: for whole lines
// whose layout is the program's own.
std::string TerminalSafe(std::string_view text, bool keepNewlines = false);
