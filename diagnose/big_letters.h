// Text in block letters seven rows high, for a verdict read from a metre away in any terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `text` (letters, digits, '.', '-' and spaces; anything else is drawn as a space) in block
// letters, each dot of the letters `dot` (e.g. "##", or the full block twice), the words set
// on as many bands of seven rows as it takes to stay within `columns`. Each row ends without
// trailing spaces; the bands are separated by an empty row.
std::vector<std::string> BigLetters(std::string_view text, std::string_view dot, int columns);

// How wide BigLetters draws `text` on one band, in dots.
int BigLettersWidth(std::string_view text);
