#!/usr/bin/python3
"""Writes assets/fonts/VelmarUICJK-{Regular,Bold}.otf: the Simplified Chinese
face of the system's Noto Sans CJK cut down to the characters of the client's
own texts (every CJK character in src/), renamed so it cannot be mistaken for
the full face. Text from the service with other characters falls back to the
system font. Run it again after adding Chinese text (a test checks coverage):

    apt-get install python3-fonttools fonts-noto-cjk && tools/make_cjk_subset.py
"""
import glob
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = '/usr/share/fonts/opentype/noto/NotoSansCJK-{}.ttc'
FAMILY = 'Velmar UI CJK'


def is_cjk(ch):
    # CJK radicals and punctuation up to the half/full-width forms; emoji
    # (U+1F000 on) belong to the emoji face.
    return 0x2E80 <= ord(ch) <= 0xFFEF


def client_characters():
    chars = set()
    for pattern in ('src/**/*.cpp', 'src/**/*.h'):
        for path in glob.glob(os.path.join(ROOT, pattern), recursive=True):
            with open(path, encoding='utf-8') as f:
                chars.update(ch for ch in f.read() if is_cjk(ch))
    return ''.join(sorted(chars))


def main():
    text = client_characters()
    for weight in ('Regular', 'Bold'):
        collection = TTCollection(SOURCE.format(weight), lazy=False)
        font = next(f for f in collection.fonts if f['name'].getDebugName(1) == 'Noto Sans CJK SC')
        options = subset.Options()
        options.layout_features = ['*']
        options.name_IDs = ['*']
        options.name_languages = ['*']
        options.notdef_outline = True
        subsetter = subset.Subsetter(options)
        subsetter.populate(text=text)
        subsetter.subset(font)
        for record in font['name'].names:
            if record.nameID in (1, 3, 4, 6, 16):
                value = record.toUnicode()
                value = value.replace('Noto Sans CJK SC', FAMILY).replace('NotoSansCJKsc', 'VelmarUICJK')
                record.string = value
        out = os.path.join(ROOT, 'assets', 'fonts', 'VelmarUICJK-{}.otf'.format(weight))
        font.save(out)
        print('{}: {} characters, {} bytes'.format(out, len(text), os.path.getsize(out)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
