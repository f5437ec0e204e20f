#!/usr/bin/python3
"""Make the two faces of "Velkora Sans" from Debian's DejaVu Sans Condensed (fonts-dejavu-extra).

The glyphs are DejaVu's, cut down to the Latin range the tool's texts use and renamed:
the Bitstream Vera licence requires a modified font to carry a name without "Bitstream"
or "Vera". Needs python3-fonttools. The output is reproducible: timestamps stay as in
the source files.
"""

import argparse
import os
import shutil

from fontTools import subset
from fontTools.ttLib import TTFont

FAMILY = "Velkora Sans"
FACES = [
    ("DejaVuSansCondensed.ttf", "Regular", "VelkoraSans-Regular.otf"),
    ("DejaVuSansCondensed-Bold.ttf", "Bold", "VelkoraSans-Bold.otf"),
]
# Basic Latin, Latin-1, Latin Extended-A, general punctuation, euro sign and a few symbols.
UNICODES = "U+0020-007E,U+00A0-017F,U+2010-205E,U+20AC,U+2122,U+2190-2193,U+25CF"
LICENCE_SOURCE = "/usr/share/doc/fonts-dejavu-extra/copyright"
LICENCE_NAME = "VelkoraSans-LICENSE.txt"


def rename(font, style):
    postscript = FAMILY.replace(" ", "") + "-" + style
    names = {
        1: FAMILY,
        2: style,
        3: "Velkora: " + FAMILY + " " + style,
        4: FAMILY + " " + style if style != "Regular" else FAMILY,
        6: postscript,
        16: FAMILY,
        17: style,
    }
    table = font["name"]
    # Drop every record that could still carry the old family name.
    table.names = [n for n in table.names if n.nameID not in names and n.nameID not in (18, 21, 22)]
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
        table.setName(text, name_id, 1, 0, 0)


def make_face(source, style, target):
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.layout_features = ["*"]
    font = TTFont(source, recalcTimestamp=False)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=subset.parse_unicodes(UNICODES))
    subsetter.subset(font)
    rename(font, style)
    font.save(target)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", default="/usr/share/fonts/truetype/dejavu")
    parser.add_argument("--output-dir", default=os.path.join(root, "resources"))
    args = parser.parse_args()
    for source, style, target in FACES:
        make_face(os.path.join(args.source_dir, source), style,
                  os.path.join(args.output_dir, target))
    shutil.copyfile(LICENCE_SOURCE, os.path.join(args.output_dir, LICENCE_NAME))


if __name__ == "__main__":
    main()
