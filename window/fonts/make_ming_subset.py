#!/usr/bin/env python3
"""Makes the window's own Ming face: the characters the window can show, cut from the
installed Ming-style face with its embedded bitmaps, under a family name of its own.

The installed face is a 20 MB collection: opening it for a dozen words costs the window over a
megabyte of memory (its bitmap index alone is copied once per face size) and milliseconds of
start-up. The cut face keeps the outlines, the per-size bitmaps, the metrics and the layout
tables of the characters kept, so the text looks the same.

usage: make_ming_subset.py SOURCE FAMILY OUTPUT NEW_FAMILY
"""
import logging
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection, TTFont

# Basic Latin and Latin-1, the full-width colon of "Output：" and the rest of the full-width
# forms. Anything else the window is ever asked to show falls back to the installed faces.
KEPT = list(range(0x20, 0x7F)) + list(range(0xA0, 0x100)) + list(range(0xFF01, 0xFF5F))


def face_index(source, family):
    if not source.lower().endswith((".ttc", ".otc")):
        return 0
    for index, face in enumerate(TTCollection(source).fonts):
        if face["name"].getDebugName(1) == family:
            return index
    sys.exit(f"make_ming_subset.py: {source} has no face named {family!r}")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    source, family, output, new_family = sys.argv[1:]
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    options = subset.Options()
    options.font_number = face_index(source, family)
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = False
    # The per-size bitmaps are what the window draws at 96 dpi: keep them. Tables the subsetter
    # does not know (the collection's BDF properties, FontForge's time stamps) are left out.
    options.drop_tables = [
        t for t in options.drop_tables if t not in ("EBDT", "EBLC", "EBSC")
    ]
    font = subset.load_font(source, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=KEPT)
    subsetter.subset(font)

    names = font["name"]
    style = names.getDebugName(2) or "Regular"
    for record in names.names:
        if record.nameID in (1, 16):
            record.string = new_family
        elif record.nameID == 4:
            record.string = f"{new_family} {style}"
        elif record.nameID == 6:
            record.string = f"{new_family}-{style}".replace(" ", "")
        elif record.nameID == 3:
            record.string = f"{new_family} {style}; cut from {family}"
    # The licence of the source asks that a changed font says so.
    names.setName(
        f"Cut from {family} for dio-loopback: only the characters the window shows are kept, "
        f"renamed {new_family}.",
        10, 3, 1, 0x409,
    )
    subset.save_font(font, output, options)
    TTFont(output)  # reads back: a broken file fails the build, not the window


if __name__ == "__main__":
    main()
