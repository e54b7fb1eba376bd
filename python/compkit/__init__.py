"""Compression building blocks: a block-sort size estimate, suffix sorting, xz.

The functions take any bytes-like object (bytes, bytearray, memoryview, mmap,
a contiguous numpy array) and release the GIL while the library works, so
calls from several Python threads run at once, on one shared buffer too.

    >>> import compkit
    >>> compkit.estimate(b"TOTO TOTO")
    52

estimate(data, *, threads=1)
    The estimate in bits of what a block-sorting coder needs for data.
estimate_file(path, *, block_size=None, threads=0)
    A file's estimate by the morvel program's block plan, as one of its rows.
suffix_array(data, *, threads=1)
    The sorted order of the suffixes of data, the empty one first.
xz_compress(data)
    data as one complete .xz stream.
plan_blocks(length, block_size=None)
    How the morvel program cuts a file: a lazy sequence of (offset, length).

Errors: ValueError for an input beyond the library's limits, MemoryError when
the working memory cannot be had, TypeError for an object that is not
bytes-like, compkit.Error (a RuntimeError) for any other library failure.
"""
import operator
import os
from array import array
from collections.abc import Sequence
from dataclasses import dataclass

from ._compkit import (
    MAX_INPUT,
    TSV_HEADER,
    Error,
    __version__,
    estimate,
    parse_size,
    xz_compress,
)
from ._compkit import _estimate_file, _format_row, _suffix_sort_into
from ._compkit import _plan_block, _plan_count

try:
    import numpy as _numpy
except ImportError:  # the package works without numpy
    _numpy = None

__all__ = [
    "MAX_INPUT",
    "TSV_HEADER",
    "BlockPlan",
    "Error",
    "FileEstimate",
    "estimate",
    "estimate_file",
    "parse_size",
    "plan_blocks",
    "suffix_array",
    "total",
    "xz_compress",
]

class BlockPlan(Sequence):
    """How the morvel program cuts a file: the (offset, length) of each block,
    computed when asked for, like a range.

    len(), indexing (negative indices count from the end), iteration, `in`,
    index() and count() take constant memory and time (`in` and index() a
    binary search), whatever the number of blocks; a slice is a list of the
    blocks it selects. len() raises OverflowError past sys.maxsize blocks,
    as range does. Two plans are equal when they hold the same blocks.
    Made by plan_blocks().
    """

    __slots__ = ("_length", "_block_size", "_count")

    def __init__(self, length, block_size=None):
        self._count = _plan_count(length, block_size)
        self._length = operator.index(length)
        self._block_size = (None if block_size is None
                            else operator.index(block_size))

    @property
    def length(self):
        """The file's length in bytes."""
        return self._length

    @property
    def block_size(self):
        """The fixed block size, or None for the fewest equal blocks."""
        return self._block_size

    def __len__(self):
        return self._count

    def _block(self, index):
        return _plan_block(self._length, self._block_size, index)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self._block(i) for i in range(self._count)[index]]
        index = operator.index(index)
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("block index out of range")
        return self._block(index)

    def __iter__(self):
        for index in range(self._count):
            yield self._block(index)

    def __reversed__(self):
        for index in reversed(range(self._count)):
            yield self._block(index)

    def _find(self, block):
        """The index of block, or -1."""
        try:
            offset, length = block
        except (TypeError, ValueError):
            return -1
        low, high = 0, self._count - 1
        while low <= high:
            middle = (low + high) // 2
            found = self._block(middle)
            if found[0] < offset:
                low = middle + 1
            elif found[0] > offset:
                high = middle - 1
            else:
                return middle if found[1] == length else -1
        return -1

    def __contains__(self, block):
        return self._find(block) >= 0

    def index(self, block, start=0, stop=None):
        found = self._find(block)
        if found >= 0 and found in range(self._count)[start:stop]:
            return found
        raise ValueError(f"{block!r} is not in the plan")

    def count(self, block):
        return int(self._find(block) >= 0)

    def _key(self):
        # Blocks are cut in order from offset 0, at most two lengths, the
        # longer ones first: the first and last blocks and the count settle
        # every block.
        return self._count, self._block(0), self._block(self._count - 1)

    def __eq__(self, other):
        if not isinstance(other, BlockPlan):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    def __repr__(self):
        if self._block_size is None:
            return f"plan_blocks({self._length})"
        return f"plan_blocks({self._length}, block_size={self._block_size})"

    def __reduce__(self):
        return BlockPlan, (self._length, self._block_size)


def plan_blocks(length, /, block_size=None):
    """How the morvel program cuts a file of length bytes: a BlockPlan, the
    lazy sequence of the (offset, length) of each block.

    With block_size (1 to MAX_INPUT), blocks of that many bytes, the last
    one shorter; without, the fewest blocks of at most MAX_INPUT bytes whose
    lengths differ by at most one byte, the longer ones first. An empty file
    is one empty block. length is 0 to 2**64 - 1; ValueError for any other
    int or block size. list(plan_blocks(...)) gives the list of pairs.
    """
    return BlockPlan(length, block_size)


_SIZE_LIMIT = 1 << 64


@dataclass(frozen=True)
class FileEstimate:
    """One row of the morvel program: a file's size and its estimate.

    name, bytes, bits and blocks are stored; estimated_bytes (bits / 8
    rounded up), bits_per_byte and percent (of the input) follow from them.
    is_total marks the total row (total()), whose kind (the last field of
    the program's tsv and JSON rows) is "total"; a file's is "file".
    """

    name: str
    bytes: int
    bits: int
    blocks: int
    is_total: bool = False

    def __post_init__(self):
        for field in ("bytes", "bits", "blocks"):
            value = operator.index(getattr(self, field))
            if not 0 <= value < _SIZE_LIMIT:
                raise ValueError(
                    f"{field} must be 0 to 2**64 - 1, not {value}")

    @property
    def estimated_bytes(self):
        return -(-self.bits // 8)

    @property
    def bits_per_byte(self):
        return self.bits / self.bytes if self.bytes else 0.0

    @property
    def percent(self):
        return self.bits_per_byte * 12.5

    def as_dict(self):
        """The row as the program's JSON object: its keys, in its order
        (escaped_name, the name as its tsv row shows it; "total": True for
        the total row; kind last), the numbers unrounded."""
        fields = {
            "name": self.name,
            "escaped_name": self.tsv_row().split("\t", 1)[0],
            "bytes": self.bytes,
            "bits": self.bits,
            "estimated_bytes": self.estimated_bytes,
            "bits_per_byte": self.bits_per_byte,
            "percent": self.percent,
            "blocks": self.blocks,
        }
        if self.is_total:
            fields["total"] = True
        fields["kind"] = "total" if self.is_total else "file"
        return fields

    def tsv_row(self):
        """The row as the program's --format=tsv writes it (no newline)."""
        return self._format(json=False)

    def json_row(self):
        """The row as the program's --format=json writes it (no newline)."""
        return self._format(json=True)

    def _format(self, json):
        return _format_row(os.fsencode(self.name), self.bytes, self.bits,
                           self.blocks, self.is_total, json).rstrip("\n")


def total(estimates, name="total"):
    """The program's total row over some FileEstimate rows."""
    estimates = list(estimates)
    return FileEstimate(name, sum(e.bytes for e in estimates),
                        sum(e.bits for e in estimates),
                        sum(e.blocks for e in estimates), is_total=True)


def _processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _half_of_available_memory():
    """Half of MemAvailable (the program's default budget), 0 if unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 // 2
    except (OSError, ValueError, IndexError):
        pass
    return 0


def estimate_file(path, *, block_size=None, threads=0):
    """The estimate of the file at path, as the morvel program's row for it.

    The file is cut as the program cuts it: without block_size into the
    fewest equal blocks of at most MAX_INPUT bytes (a shorter file is one
    block), with block_size into blocks of that many bytes (1 to MAX_INPUT;
    parse_size reads the program's units). Pipes and other files of no
    known size are read to their end. threads (0: one per processor) are
    shared among blocks estimated at once, and the blocks in flight take at
    most half the memory available at the start (9 bytes per block byte);
    the result is the same for every thread count. The GIL is released;
    Ctrl-C stops the blocks in flight and raises KeyboardInterrupt (a block
    stops between the steps of its estimate: its suffix sort runs to its
    end).

    A file that ends before the size it states (as those of sysfs do) is
    estimated as read. Returns a FileEstimate named os.fsdecode(path).
    Raises OSError when the file cannot be read, Error when it shrinks while
    it is read.
    """
    if threads < 0:
        raise ValueError(
            f"threads must be 0 (one per processor) or more, not {threads}")
    threads = min(threads or _processors(), 4096)
    size, bits, blocks = _estimate_file(path, block_size, threads,
                                        _half_of_available_memory())
    return FileEstimate(os.fsdecode(path), size, bits, blocks)


def suffix_array(data, *, threads=1):
    """The suffix array of the bytes of data, as tanvik_suffix_sort leaves it.

    len(data) + 1 entries: entry j is where the suffix of rank j starts, and
    entry 0 is len(data), the empty suffix (the end of the data sorts before
    every byte). A numpy int32 array when numpy is there, else an
    array('i'). threads=0 takes one thread per processor; the result is the
    same for every count. The GIL is released while it sorts.
    """
    length = memoryview(data).nbytes
    if length > MAX_INPUT:
        raise ValueError(f"suffix_array: an input of {length} bytes is longer "
                         f"than the limit of {MAX_INPUT} bytes")
    if _numpy is not None:
        order = _numpy.empty(length + 1, dtype=_numpy.int32)
    else:
        order = array("i", [0]) * (length + 1)
    _suffix_sort_into(data, order, threads)
    return order
