"""Finishes the stub that the stub generator writes, with what the generator
cannot say of this module: its classes cannot be subclassed (so each is
@final), and __all__ is a list of str.

    python3 finish_stub.py GENERATED OUTPUT
"""

import re
import sys


def finish(text):
    classes = re.compile(r"^class \w+:", re.MULTILINE)
    if not classes.search(text):
        raise SystemExit("finish_stub: the generated stub declares no class")
    text = classes.sub(lambda match: "@final\n" + match.group(0), text)

    text, count = re.subn(r"^__all__: list = ", "__all__: list[str] = ", text, flags=re.MULTILINE)
    if count != 1:
        raise SystemExit("finish_stub: the generated stub has no untyped __all__")

    # The import goes after the module docstring, before the first import.
    first_import = re.search(r"^(from|import) ", text, re.MULTILINE)
    if first_import is None:
        raise SystemExit("finish_stub: the generated stub has no import")
    at = first_import.start()
    return text[:at] + "from typing import final\n" + text[at:]


def main():
    generated, output = sys.argv[1:]
    with open(generated, encoding="utf-8") as f:
        text = f.read()
    with open(output, "w", encoding="utf-8") as f:
        f.write(finish(text))


if __name__ == "__main__":
    main()
