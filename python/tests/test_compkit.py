"""The package against the library's own answers: the estimate against
morvel_reference, the .xz stream against the xz tool and Python's lzma
decoder, the suffix array against a brute-force sort, estimate_file against
the morvel program's rows."""
import array
import bz2
import json
import lzma
import mmap
import os
import pathlib
import pickle
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy
import pytest

import compkit
from conftest import ROOT, random_bytes, word_salad

# The estimator's inputs: the C tests' kinds, from empty and one byte to
# sizes where the threaded path runs (65,536 bytes and more).
INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "toto": b"TOTO TOTO",
    "banana": b"banana bandana banana bandana banana",
    "one symbol": b"a" * 70000,
    "word salad": word_salad(5000, 3),
    "word salad 200k": word_salad(200000, 7),
    "random 100k": random_bytes(100000, 5),
    "README": (ROOT / "README.md").read_bytes(),
    "sorter source": (ROOT / "compressors" / "morvel" / "sort" / "passes.cpp").read_bytes(),
}


@pytest.mark.parametrize("name", INPUTS)
def test_estimate_equals_the_library(name, reference_bits):
    data = INPUTS[name]
    expected = reference_bits(data)
    assert compkit.estimate(data) == expected
    assert compkit.estimate(data, threads=4) == expected
    assert compkit.estimate(data, threads=0) == expected


def test_estimate_takes_every_kind_of_buffer(tmp_path):
    data = word_salad(80000, 11)
    expected = compkit.estimate(data)
    path = tmp_path / "data"
    path.write_bytes(data)
    with open(path, "rb") as file, \
            mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert compkit.estimate(mapped) == expected
    padded = b"<<" + data + b">>"
    assert compkit.estimate(memoryview(padded)[2:-2]) == expected
    assert compkit.estimate(bytearray(data)) == expected
    assert compkit.estimate(numpy.frombuffer(data, dtype=numpy.uint8)) == \
        expected
    # Any contiguous array counts by its bytes.
    assert compkit.estimate(numpy.frombuffer(data, dtype=numpy.int32)) == \
        expected
    assert compkit.estimate(array.array("B", data)) == expected


@pytest.mark.parametrize("call", [compkit.estimate, compkit.xz_compress,
                                  compkit.suffix_array])
@pytest.mark.parametrize("argument", ["text", 12, [1, 2], None])
def test_non_buffers_are_type_errors(call, argument):
    with pytest.raises(TypeError):
        call(argument)


@pytest.mark.parametrize("strided,error", [
    (memoryview(bytes(100))[::2], BufferError),
    (numpy.arange(100, dtype=numpy.uint8)[::2], ValueError)])
def test_non_contiguous_buffers_are_refused_as_by_bz2(strided, error):
    with pytest.raises(error):
        bz2.compress(strided)
    for call in (compkit.estimate, compkit.xz_compress, compkit.suffix_array):
        with pytest.raises(error):
            call(strided)


def test_inputs_beyond_the_limit_are_value_errors():
    # Address space only: nothing of it is touched.
    with mmap.mmap(-1, compkit.MAX_INPUT + 1) as huge:
        with pytest.raises(ValueError, match="limit"):
            compkit.estimate(huge)
        with pytest.raises(ValueError, match="limit"):
            compkit.suffix_array(huge)


@pytest.mark.parametrize("call", [compkit.estimate, compkit.suffix_array])
def test_negative_threads_are_value_errors(call):
    with pytest.raises(ValueError, match="threads"):
        call(b"abc", threads=-1)


# Each runs in a process whose address space is capped at 400 MiB, where the
# first of the call's working arrays fits and the rest do not (xz's encoder
# alone takes 700 MiB). The address space is the same after the MemoryErrors
# as before them, and 200 MiB can still be had: no failure left anything
# behind. A first call on a short input, before the cap, lets the C library
# set up what it keeps for the threads of the calls that follow (a malloc
# arena, a stack).
MEMORY_CASES = {
    "estimate": "compkit.estimate({data})",
    "suffix_array": "compkit.suffix_array({data})",
    "xz_compress": "compkit.xz_compress({data}[:1])",
}


@pytest.mark.parametrize("name", MEMORY_CASES)
def test_memory_errors_leave_nothing_behind(name):
    script = f"""
import resource, compkit


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10


{MEMORY_CASES[name].format(data="bytes(2 << 20)")}
data = bytes(40 << 20)
resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
before = address_space()
for _ in range(5):
    try:
        {MEMORY_CASES[name].format(data="data")}
    except MemoryError:
        pass
    else:
        raise SystemExit("no MemoryError")
grown = address_space() - before
if grown > 4 << 20:
    raise SystemExit(f"{{grown}} bytes more address space")
del data
room = bytearray(200 << 20)
"""
    result = subprocess.run([sys.executable, "-c", script],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


XZ_INPUTS = ["empty", "one byte", "toto", "word salad", "random 100k"]


@pytest.mark.parametrize("name", XZ_INPUTS)
def test_xz_compress_is_the_xz_tool_stream(name):
    data = INPUTS[name]
    stream = compkit.xz_compress(data)
    assert lzma.decompress(stream, format=lzma.FORMAT_XZ) == data
    tool = shutil.which("xz")
    if tool is None:
        pytest.skip("no xz tool")
    expected = subprocess.run(
        [tool, "--format=xz", "-9e", "--check=none", "--threads=1", "-c"],
        input=data, capture_output=True, check=True).stdout
    assert stream == expected


def brute_force_suffix_array(data):
    return [len(data)] + sorted(range(len(data)), key=lambda i: data[i:])


SORT_INPUTS = {
    "empty": b"",
    "one byte": b"\xff",
    "banana": b"banana",
    "zeros": bytes(300),
    "periodic": b"abcab" * 200,
    "two symbols": bytes(random.Random(1).choices(b"ab", k=3000)),
    "random": random_bytes(3000, 2),
    "word salad": word_salad(3000, 4),
}


@pytest.mark.parametrize("name", SORT_INPUTS)
def test_suffix_array_is_the_sorted_order(name):
    data = SORT_INPUTS[name]
    order = compkit.suffix_array(data)
    assert isinstance(order, numpy.ndarray) and order.dtype == numpy.int32
    assert order.tolist() == brute_force_suffix_array(data)


def test_suffix_array_on_threads_equals_one_thread():
    data = word_salad(300000, 9)
    one = compkit.suffix_array(data)
    assert one[0] == len(data)
    assert numpy.array_equal(compkit.suffix_array(data, threads=4), one)
    assert numpy.array_equal(compkit.suffix_array(data, threads=0), one)
    # A permutation of 0 .. n.
    assert numpy.array_equal(numpy.sort(one), numpy.arange(len(data) + 1))


def test_suffix_array_without_numpy(monkeypatch):
    monkeypatch.setattr(compkit, "_numpy", None)
    order = compkit.suffix_array(b"banana")
    assert isinstance(order, array.array) and order.typecode == "i"
    assert order.tolist() == [6, 5, 3, 1, 0, 4, 2]


def test_a_shared_buffer_on_several_threads():
    data = bytearray(word_salad(400000, 13))
    expected = compkit.estimate(data)
    view = memoryview(data)
    results = []

    def work():
        results.append(compkit.estimate(view, threads=2))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 6


def test_the_gil_is_released_during_an_estimate():
    # With a switch interval longer than the estimate, the main thread can
    # only count while the estimating thread has let go of the GIL.
    data = random_bytes(4 << 20, 17)
    counted = []
    ticks = [0]

    def work():
        before = ticks[0]
        compkit.estimate(data)
        counted.append(ticks[0] - before)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        while thread.is_alive():
            ticks[0] += 1
            thread.join(0.001)
    finally:
        sys.setswitchinterval(interval)
    assert counted[0] > 0


def test_version_is_the_projects():
    text = (ROOT / "CMakeLists.txt").read_text()
    assert f"VERSION {compkit.__version__}" in text


def test_the_extension_needs_no_cxx_runtime():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("no readelf")
    dynamic = subprocess.run([readelf, "-d", compkit._compkit.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert "NEEDED" in dynamic
    assert "libstdc++" not in dynamic and "libgcc_s" not in dynamic


# ----- estimate_file against the morvel program -----

def program_lines(morvel, paths, *options, form="tsv"):
    """The program's rows for some files (without the tsv header)."""
    out = subprocess.run([str(morvel), "-q", f"--format={form}", *options,
                          *map(str, paths)], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    if form == "tsv":
        assert out[0] == compkit.TSV_HEADER
        return out[1:]
    return out


def assert_same_rows(estimates, morvel, paths, *options):
    """tsv and JSON rows as the program writes them, and as_dict() with the
    program's keys and numbers."""
    assert [e.tsv_row() for e in estimates] == \
        program_lines(morvel, paths, *options)
    json_lines = program_lines(morvel, paths, *options, form="json")
    assert [e.json_row() for e in estimates] == json_lines
    for estimate, line in zip(estimates, json_lines):
        theirs = json.loads(line)
        ours = estimate.as_dict()
        assert list(ours) == list(theirs)
        assert ours == pytest.approx(theirs, abs=5e-3)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("files")
    made = {}
    for name, data in [("empty", b""), ("one", b"x"),
                       ("salad", word_salad(300000, 21)),
                       ("random", random_bytes(70001, 22))]:
        made[name] = folder / name
        made[name].write_bytes(data)
    made["readme"] = ROOT / "README.md"
    odd = folder / "tab\there \\ and\x01é"
    odd.write_bytes(b"name to escape")
    made["odd name"] = odd
    return made


@pytest.mark.parametrize("name,block_size", [
    ("empty", None), ("one", None), ("readme", None), ("salad", None),
    ("random", None), ("odd name", None), ("empty", 1024), ("one", 1),
    ("readme", 1024), ("salad", 65536), ("salad", 299999),
    ("random", 7000), ("random", 70001)])
def test_estimate_file_is_the_programs_row(files, morvel, name, block_size):
    path = files[name]
    options = [f"-B{block_size}"] if block_size else []
    estimate = compkit.estimate_file(path, block_size=block_size)
    assert estimate.name == str(path)
    assert_same_rows([estimate], morvel, [path], *options)
    for threads in (1, 3):
        assert compkit.estimate_file(path, block_size=block_size,
                                     threads=threads) == estimate


def test_estimate_file_reads_a_growing_file_to_its_end(tmp_path):
    # Bytes appended while the first blocks are estimated become further
    # blocks; whenever the append lands, the result is the whole file's.
    path = tmp_path / "growing"
    first = random_bytes(24 << 20, 21)
    later = random_bytes(2 << 20, 22)
    path.write_bytes(first)

    def append():
        with path.open("ab") as f:
            f.write(later)

    appender = threading.Timer(0.2, append)
    appender.start()
    try:
        estimate = compkit.estimate_file(path, block_size=1 << 20, threads=1)
    finally:
        appender.join()
    assert (estimate.bytes, estimate.blocks) == (26 << 20, 26)
    assert estimate == compkit.estimate_file(path, block_size=1 << 20)


def test_estimate_file_of_a_pipe(files):
    data = files["salad"].read_bytes()
    expected = compkit.estimate_file(files["salad"], block_size=100 << 10)
    read, write = os.pipe()

    def feed():
        with open(write, "wb") as pipe:
            pipe.write(data)

    # The pipe's reader blocks without the GIL while this thread writes.
    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        estimate = compkit.estimate_file(f"/dev/fd/{read}",
                                         block_size=compkit.parse_size("100k"))
    finally:
        feeder.join()
        os.close(read)
    assert (estimate.bytes, estimate.bits, estimate.blocks) == \
        (expected.bytes, expected.bits, expected.blocks) == \
        (len(data), expected.bits, 3)


def test_estimate_file_takes_path_objects_and_bytes(files):
    path = files["readme"]
    expected = compkit.estimate_file(path)
    assert compkit.estimate_file(str(path)) == expected
    assert compkit.estimate_file(os.fsencode(path)).bits == expected.bits


@pytest.mark.parametrize("path,error", [
    ("no such file", FileNotFoundError), (".", IsADirectoryError)])
def test_estimate_file_errors(tmp_path, path, error):
    # The file named as open() names it: str for str and path objects,
    # bytes for bytes.
    path = tmp_path / path
    for given, named in [(path, str(path)), (str(path), str(path)),
                         (os.fsencode(path), os.fsencode(path))]:
        with pytest.raises(error) as raised:
            compkit.estimate_file(given)
        with pytest.raises(error) as opened:
            open(given, "rb").close()
        assert raised.value.filename == named
        assert str(raised.value) == str(opened.value)


@pytest.mark.parametrize("block_size", [0, -1, compkit.MAX_INPUT + 1, 2**64,
                                        "1k"])
def test_estimate_file_refuses_bad_block_sizes(files, block_size):
    with pytest.raises((ValueError, TypeError)):
        compkit.estimate_file(files["one"], block_size=block_size)


def test_total_row(files, morvel):
    paths = [files["readme"], files["one"], files["salad"]]
    estimates = [compkit.estimate_file(p, block_size=65536) for p in paths]
    assert_same_rows(estimates + [compkit.total(estimates)], morvel, paths,
                     "-B", "64k")


def sysfs_file_stating_more_than_it_holds():
    for folder in ("/sys/kernel/mm/transparent_hugepage", "/sys/kernel",
                   "/sys/power", "/sys/module/kernel/parameters"):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as file:
                    held = len(file.read())
            except OSError:
                continue
            if 0 < held < os.stat(path).st_size:
                return path
    return None


def test_estimate_file_of_a_file_stating_more_than_it_holds(morvel):
    path = sysfs_file_stating_more_than_it_holds()
    if path is None:
        pytest.skip("no readable sysfs file here")
    with open(path, "rb") as file:
        held = file.read()
    estimate = compkit.estimate_file(path)
    assert (estimate.bytes, estimate.bits, estimate.blocks) == \
        (len(held), compkit.estimate(held), 1)
    assert_same_rows([estimate], morvel, [path])


@pytest.mark.parametrize("text,size", [
    ("0", 0), ("900k", 900 << 10), ("2KiB", 2048), ("3M", 3 << 20),
    ("1G", 1 << 30), ("1T", 1 << 40)])
def test_parse_size(text, size):
    assert compkit.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "k", "-1", "1 k", "1kb", "1\x00k",
                                  "99999999999999999999"])
def test_parse_size_refuses(text):
    with pytest.raises(ValueError):
        compkit.parse_size(text)


@pytest.mark.parametrize("length,block_size,blocks", [
    (0, None, [(0, 0)]),
    (10, 3, [(0, 3), (3, 3), (6, 3), (9, 1)]),
    (9, 3, [(0, 3), (3, 3), (6, 3)]),
    (compkit.MAX_INPUT, None, [(0, compkit.MAX_INPUT)]),
    # The fewest equal blocks, the longer ones first.
    (2 * compkit.MAX_INPUT + 4, None,
     [(0, 1431655766), (1431655766, 1431655765),
      (2863311531, 1431655765)]),
])
def test_plan_blocks(length, block_size, blocks):
    plan = compkit.plan_blocks(length, block_size)
    assert list(plan) == blocks
    assert len(plan) == len(blocks)
    assert [plan[i] for i in range(-len(blocks), len(blocks))] == \
        blocks + blocks
    assert list(reversed(plan)) == blocks[::-1]
    assert plan[1:] == blocks[1:] and plan[::-2] == blocks[::-2]
    for i, block in enumerate(blocks):
        assert block in plan and plan.index(block) == i
        assert plan.count(block) == 1
    assert (blocks[0][0] + 1, blocks[0][1]) not in plan
    assert "not a block" not in plan
    for index in (len(blocks), -len(blocks) - 1):
        with pytest.raises(IndexError):
            plan[index]


def check_plan(plan, length, block_size):
    """The plan's rules, on a few blocks of it: contiguous from offset 0 to
    length; with block_size, blocks of that size but the last; without, the
    fewest blocks of at most MAX_INPUT, differing by at most one byte, the
    longer ones first."""
    count = len(plan) if len(plan) < sys.maxsize else None
    indices = {0, 1, 2, 1 << 20, 1 << 30, (1 << 40) + 3}
    last = plan[-1]
    assert last[0] + last[1] == length and plan[0][0] == 0
    for index in sorted(i for i in indices if count is None or i < count - 1):
        block, after = plan[index], plan[index + 1]
        assert after[0] == block[0] + block[1]
        if block_size is None:
            assert 0 <= block[1] - after[1] <= 1
            assert block[1] <= compkit.MAX_INPUT
        else:
            assert block[1] == block_size
    if block_size is None:
        assert (len(plan) - 1) * compkit.MAX_INPUT < length
        assert plan[0][1] - last[1] <= 1


LAZY_PLANS = [(2**62, None), (2**62, 1 << 20), (2**64 - 1, None),
              (2**64 - 1, compkit.MAX_INPUT)]


def test_plan_blocks_of_huge_files_are_lazy():
    # First in a child whose address space is capped: a list of 2**31
    # blocks (2**62 bytes in the fewest blocks) would take tens of GiB.
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import compkit
for length, block_size in {LAZY_PLANS!r}:
    plan = compkit.plan_blocks(length, block_size)
    len(plan), plan[-1], next(iter(plan))
"""
    result = subprocess.run([sys.executable, "-c", script],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    for length, block_size in LAZY_PLANS:
        check_plan(compkit.plan_blocks(length, block_size), length,
                   block_size)


def test_plan_blocks_past_sys_maxsize():
    plan = compkit.plan_blocks(2**64 - 1, 1)
    with pytest.raises(OverflowError):
        len(plan)  # as for range(2**64)
    assert plan[-1] == (2**64 - 2, 1)
    assert plan[2**63 + 5] == (2**63 + 5, 1)
    assert plan.index((2**63, 1)) == 2**63


def test_plan_blocks_equality_and_repr():
    plan = compkit.plan_blocks(10, 3)
    assert plan == compkit.plan_blocks(10, block_size=3)
    assert hash(plan) == hash(compkit.plan_blocks(10, 3))
    # The same blocks, planned differently.
    assert compkit.plan_blocks(10, 10) == compkit.plan_blocks(10)
    assert compkit.plan_blocks(0, 5) == compkit.plan_blocks(0)
    for length in (2 * compkit.MAX_INPUT, 2 * compkit.MAX_INPUT - 1):
        fixed = compkit.plan_blocks(length, compkit.MAX_INPUT)
        assert fixed == compkit.plan_blocks(length)
        assert hash(fixed) == hash(compkit.plan_blocks(length))
    assert compkit.plan_blocks(10, 5) != compkit.plan_blocks(10)
    assert plan != compkit.plan_blocks(11, 3)
    assert compkit.plan_blocks(7, 2) != compkit.plan_blocks(7, 3)
    assert plan != list(plan)
    assert eval(repr(plan), vars(compkit)) == plan
    assert eval(repr(compkit.plan_blocks(5)), vars(compkit)) == \
        compkit.plan_blocks(5)
    assert pickle.loads(pickle.dumps(plan)) == plan
    assert (plan.length, plan.block_size) == (10, 3)


@pytest.mark.parametrize("length,block_size,error", [
    (-1, None, ValueError),
    (2**64, None, ValueError),
    (2**64 + 5, None, ValueError),  # once wrapped to 5
    (-(2**64) + 5, 3, ValueError),
    (1.5, None, TypeError),
    ("10", None, TypeError),
    (10, 0, ValueError),
    (10, -1, ValueError),
    (10, compkit.MAX_INPUT + 1, ValueError),
])
def test_plan_blocks_refuses(length, block_size, error):
    with pytest.raises(error):
        compkit.plan_blocks(length, block_size)


@pytest.mark.parametrize("field,value", [
    ("bytes", -1), ("bits", -5), ("blocks", -1), ("bytes", 10**30),
    ("bits", 2**64), ("blocks", 2**64 + 1)])
def test_file_estimate_sizes_are_checked(field, value):
    fields = dict(name="x", bytes=1, bits=5, blocks=1)
    with pytest.raises(ValueError, match=field):
        compkit.FileEstimate(**dict(fields, **{field: value}))
    # Nor do the rows' own formatter or estimate_file's budget wrap them.
    fields[field] = value
    with pytest.raises(ValueError, match=field):
        compkit._format_row(b"x", fields["bytes"], fields["bits"],
                            fields["blocks"], False, False)


def test_file_estimate_sizes_to_two_to_the_64():
    largest = 2**64 - 1
    row = compkit.FileEstimate("x", largest, largest, largest)
    assert row.tsv_row().split("\t")[1:3] == [str(largest)] * 2
    assert json.loads(row.json_row())["bits"] == largest


def test_estimate_file_memory_budget_is_checked(files):
    for memory in (-1, 2**64):
        with pytest.raises(ValueError, match="memory"):
            compkit._estimate_file(str(files["one"]), None, 1, memory)


def test_the_readme_example():
    """examples/python/estimates.py (quoted in the README) prints what the
    functions give."""
    out = subprocess.run([sys.executable, "examples/python/estimates.py"],
                         cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    text = b"banana bandana banana bandana banana"
    data = text * 20000
    row = compkit.estimate_file(ROOT / "README.md", block_size=900 << 10)
    assert out == [
        f"{compkit.estimate(text)} bits",
        "[6, 5, 3, 1, 0, 4, 2]",
        f"{len(compkit.xz_compress(text))} bytes of .xz",
        str(dict(row.as_dict(), name="README.md", escaped_name="README.md")),
        str([compkit.estimate(data[:(i + 1) * 180000]) for i in range(4)]),
    ]


# ----- Ctrl-C -----

INTERRUPTED = """
import sys, compkit
try:
    print("start", flush=True)
    compkit.estimate_file(sys.argv[1], block_size=1 << 20, threads=2)
except KeyboardInterrupt:
    print("interrupted")
"""


def start_interruptible(path, **kwargs):
    # One thread of numpy's own at most, so that more threads than the
    # interpreter's mean the estimate's workers.
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1",
                       OMP_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, path],
                             stdout=subprocess.PIPE, text=True,
                             env=environment, **kwargs)
    assert child.stdout.readline() == "start\n"
    return child


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the child never got there"
        time.sleep(0.01)


def interrupt(child):
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=120)
    assert out == "interrupted\n"
    assert child.returncode == 0


def test_ctrl_c_stops_an_estimate_of_blocks(tmp_path):
    # 64 GiB of holes: hours of 1 MiB blocks, unless the call stops.
    path = tmp_path / "sparse"
    with open(path, "wb") as file:
        file.truncate(64 << 30)
    child = start_interruptible(str(path))
    try:
        wait_until(lambda: len(os.listdir(f"/proc/{child.pid}/task")) >= 3)
        interrupt(child)
    finally:
        child.kill()
        child.wait()


def test_ctrl_c_stops_an_estimate_waiting_on_a_pipe():
    read, write = os.pipe()
    try:
        child = start_interruptible(f"/dev/fd/{read}", pass_fds=[read])
        try:
            # Blocked in read(2) (system call 0), which after "start" only
            # the estimate calls.
            def reading():
                with open(f"/proc/{child.pid}/syscall") as calls:
                    return calls.read().split()[0] == "0"
            wait_until(reading)
            interrupt(child)
        finally:
            child.kill()
            child.wait()
    finally:
        os.close(read)
        os.close(write)


# A call that Ctrl-C stops takes a fraction of the processor time that the
# whole call takes: the child makes the call once to its end, then again with
# SIGINT sent as soon as the call holds its buffer (a bytearray that cannot
# be resized meanwhile).
STOPPED_CALL = """
import os, signal, sys, threading, time
import compkit
data = bytearray(os.urandom({megabytes} << 20))


def processor_time(call):
    start = time.process_time()
    try:
        call(data)
    except KeyboardInterrupt:
        return time.process_time() - start, True
    return time.process_time() - start, False


def interrupt_once_started():
    while True:
        try:
            data.extend(b"x")
            del data[-1:]
        except BufferError:
            break
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)


whole = processor_time(compkit.{call})
threading.Thread(target=interrupt_once_started).start()
print((whole, processor_time(compkit.{call})))
"""


@pytest.mark.parametrize("call,megabytes", [("estimate", 16),
                                            ("xz_compress", 4)])
def test_ctrl_c_stops_a_call_on_a_buffer(call, megabytes):
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1",
                       OMP_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, "-c",
         STOPPED_CALL.format(call=call, megabytes=megabytes)],
        capture_output=True, text=True, env=environment, timeout=300,
        check=True).stdout
    (whole, whole_interrupted), (stopped, interrupted) = eval(out)
    assert not whole_interrupted and interrupted
    assert stopped < whole / 2, (stopped, whole)
