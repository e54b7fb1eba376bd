"""What the tests compare the package with: the morvel program and
morvel_reference (a C program that estimates a file by blocks with
morvelCompress) from the release build, or from COMPKIT_MORVEL and
COMPKIT_MORVEL_REFERENCE."""
import os
import pathlib
import random
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "release"


def _program(variable, default):
    path = pathlib.Path(os.environ.get(variable, default))
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built (or set {variable})")
    return path


@pytest.fixture(scope="session")
def morvel():
    return _program("COMPKIT_MORVEL", BUILD / "programs" / "morvel")


@pytest.fixture(scope="session")
def reference_bits(tmp_path_factory):
    """bits(data) -> the estimate morvelCompress stores, from the C side."""
    program = _program("COMPKIT_MORVEL_REFERENCE",
                       BUILD / "tests" / "programs" / "morvel_reference")
    folder = tmp_path_factory.mktemp("reference")

    def bits(data):
        path = folder / "input"
        path.write_bytes(bytes(data))
        out = subprocess.run([str(program), "0", str(path)], check=True,
                             capture_output=True, text=True).stdout
        return int(out.split()[1])

    return bits


def word_salad(size, seed):
    """Prose-like bytes: words of a small vocabulary with spaces and stops,
    as the library's own tests make them."""
    words = ("the of and estimate block sort a to in is that rank state "
             "count front list walk suffix bytes model for with every order "
             "before length run bits").split()
    generator = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += generator.choice(words).encode()
        out += b"." if generator.randrange(11) == 0 else b" "
    return bytes(out[:size])


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def read_tsv(text):
    """The rows of the program's tsv output, as dicts keyed by the header."""
    lines = text.splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]
