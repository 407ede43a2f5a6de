/*
 * Sets text in a fixed dot face in two steps: words are packed into bands by their width in dots,
 * then each band is painted row by row. Measuring and painting use the same glyph table and the
 * same gap of one blank dot between letters, so a band is drawn as wide as it was measured.
 * Terminal columns are turned into dots once, at the start, by the width of the caller's dot.
 */
#include "diagnose/big_letters.h"

#include <array>
#include <cctype>
#include <map>

namespace {

constexpr int kRows = 7;
using Glyph = std::array<const char*, kRows>;

// A 5 by 7 face: '#' a dot, '.' none.
const std::map<char, Glyph>& Face() {
    static const std::map<char, Glyph> face = {
        {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
        {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
        {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
        {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
        {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
        {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
        {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
        {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
        {'I', {"###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"}},
        {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
        {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
        {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
        {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
        {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
        {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
        {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
        {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
        {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
        {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
        {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
        {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
        {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
        {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
        {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
        {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
        {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
        {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
        {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
        {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
        {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
        {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
        {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
        {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
        {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
        {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
        {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
        {'.', {"..", "..", "..", "..", "..", "##", "##"}},
        {'-', {"....", "....", "....", "####", "....", "....", "...."}},
        {' ', {"...", "...", "...", "...", "...", "...", "..."}},
    };
    return face;
}

// Lower case is drawn as upper case. The cast to unsigned char is needed because toupper is
// undefined for negative values. The reference points into the static table and stays valid.
const Glyph& GlyphOf(char c) {
    const auto& face = Face();
    auto found = face.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return found != face.end() ? found->second : face.at(' ');
}

// Only the first row is measured, so the seven rows of a glyph must be equally long. Widths differ
// between glyphs: most take 5 dots, 'I' takes 3 and '.' takes 2.
int GlyphWidth(char c) {
    return static_cast<int>(std::string_view(GlyphOf(c)[0]).size());
}

// The terminal columns one dot takes: one per character (not per byte) of `dot`.
int DotColumns(std::string_view dot) {
    int columns = 0;
    for (char c : dot) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: the full block
        // twice is six bytes but two columns.
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    // An empty dot counts as one column, which also keeps BigLetters from dividing by zero.
    return columns == 0 ? 1 : columns;
}

void DrawBand(std::string_view text, std::string_view dot, std::vector<std::string>& rows) {
    const std::string blank(static_cast<size_t>(DotColumns(dot)), ' ');
    for (int row = 0; row < kRows; ++row) {
        std::string line;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i > 0) {
                line += blank;
            }
            for (const char* cell = GlyphOf(text[i])[row]; *cell != '\0'; ++cell) {
                line += *cell == '#' ? std::string(dot) : blank;
            }
        }
        // A row without dots becomes an empty string but is still added, so a band is seven rows
        // high whatever it holds.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        rows.push_back(line);
    }
}

}  // namespace

// The gap comes before each letter but the first: "AB" is 5 + 1 + 5 = 11 dots.
int BigLettersWidth(std::string_view text) {
    int width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        width += GlyphWidth(text[i]) + (i > 0 ? 1 : 0);
    }
    return width;
}

std::vector<std::string> BigLetters(std::string_view text, std::string_view dot, int columns) {
    // With 80 columns and a two-column dot there is room for 40 dots: six letters of 5 dots take
    // 35, a seventh would make 41.
    const int most = columns / DotColumns(dot);
    // Bands of whole words where they fit; a word wider than a band is cut between letters.
    std::vector<std::string> bands;
    std::string band;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view word = text.substr(start, end - start);
        start = end + 1;
        // Leading, trailing and repeated spaces give empty words and vanish here.
        if (word.empty()) {
            continue;
        }
        const std::string joined =
            band.empty() ? std::string(word) : band + " " + std::string(word);
        // An empty band takes the word even when it is too wide; the loop below then cuts it.
        if (BigLettersWidth(joined) <= most || band.empty()) {
            band = joined;
        } else {
            bands.push_back(band);
            band = word;
        }
        // Each turn removes at least one letter, so the loop ends even when one letter is wider
        // than a band; that letter is left to overflow. With room for 40 dots, eight letters of 5
        // dots are cut into six and two, and the next word may still join the two.
        while (BigLettersWidth(band) > most && band.size() > 1) {
            size_t fits = 1;
            while (fits < band.size() && BigLettersWidth(band.substr(0, fits + 1)) <= most) {
                ++fits;
            }
            bands.push_back(band.substr(0, fits));
            band.erase(0, fits);
        }
    }
    if (!band.empty()) {
        bands.push_back(band);
    }
    std::vector<std::string> rows;
    for (size_t i = 0; i < bands.size(); ++i) {
        if (i > 0) {
            rows.emplace_back();
        }
        DrawBand(bands[i], dot, rows);
    }
    return rows;
}
