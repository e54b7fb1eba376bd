#!/usr/bin/env python3
"""The morvel command, run as built, against the library's own answers.

Usage: morvel_test.py MORVEL REFERENCE XZ_TOOL [unittest arguments...]

REFERENCE is morvel_reference (a C program linked with the library): it
estimates a file by blocks with morvelCompress and compresses them with
xzCompress, which is what every row must equal.
"""
import csv
import io
import json
import os
import pty
import random
import re
import resource
import select
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MORVEL, REFERENCE, XZ_TOOL = sys.argv[1:4]
del sys.argv[1:4]

NUMBER_KEYS = ["bytes", "bits", "estimated_bytes", "bits_per_byte", "percent",
               "blocks"]
TSV_KEYS = ["name"] + NUMBER_KEYS + ["kind"]


def tsv_keys(offset=False, xz=False):
    return (["name"] + ["offset"] * offset + NUMBER_KEYS +
            ["xz_bytes"] * xz + ["kind"])


def json_keys(offset=False, xz=False, total=False):
    return (["name", "escaped_name"] + ["offset"] * offset + NUMBER_KEYS +
            ["xz_bytes"] * xz + ["total"] * total + ["kind"])
MAX_INPUT = 2**31 - 2


def run(args, stdin=subprocess.DEVNULL, timeout=300, **kwargs):
    return subprocess.run([MORVEL, "-q"] + args, stdin=stdin,
                          capture_output=True, timeout=timeout, **kwargs)


def reference(path, block=0, xz_out=None):
    """(bytes, bits, blocks[, xz_bytes]) from the library alone."""
    args = [REFERENCE, str(block), path] + ([xz_out] if xz_out else [])
    out = subprocess.run(args, capture_output=True, check=True, timeout=300)
    return tuple(int(v) for v in out.stdout.split())


def peak_memory(pid):
    """The most resident memory a running process has had, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def sanitized():
    """Whether the program is built with a sanitizer, whose shadow memory
    no address-space limit admits and which makes memory peaks its own."""
    with open(MORVEL, "rb") as program:
        image = program.read()
    return b"__asan_init" in image or b"__tsan_init" in image


SANITIZED = sanitized()


def limit_address_space(size):
    """A preexec_fn: the child may map at most size bytes (no limit for a
    sanitized build)."""
    if SANITIZED:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (size, size))


def read_lines(stream, count, timeout=60):
    """count lines from a pipe, or fewer if it ends or stays silent."""
    lines, pending = [], b""
    while len(lines) < count:
        ready, _, _ = select.select([stream], [], [], timeout)
        if not ready:
            break
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        lines += complete
    return lines[:count]


def tsv_rows(stdout):
    lines = stdout.decode().split("\n")
    assert lines[-1] == "", "output ends with a newline"
    header = lines[0].split("\t")
    return header, [dict(zip(header, line.split("\t"))) for line in lines[1:-1]]


def json_rows(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()]


def text_like(size, seed):
    """Words from a small vocabulary: compressible, not trivially so."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(1, 8)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


class Fixture(unittest.TestCase):
    """A scratch folder with a few files of different kinds."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="morvel-test-")
        cls.dir = cls.scratch.name
        rng = random.Random(7)
        cls.files = {
            "text": text_like(200_000, 1),
            "random": bytes(rng.getrandbits(8) for _ in range(50_000)),
            "zeros": bytes(70_000),
            "one": b"x",
            "empty": b"",
        }
        for name, data in cls.files.items():
            with open(cls.path(name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def check_row(self, row, path, block=0):
        size, bits, blocks = reference(path, block)
        self.assertEqual(int(row["bytes"]), size)
        self.assertEqual(int(row["bits"]), bits)
        self.assertEqual(int(row["estimated_bytes"]), (bits + 7) // 8)
        self.assertEqual(int(row["blocks"]), blocks)


class Estimates(Fixture):
    def test_rows_equal_the_library_in_argument_order_with_total(self):
        names = ["text", "empty", "random", "one", "zeros", "text"]
        paths = [self.path(n) for n in names]
        result = run(["--format=tsv"] + paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        header, rows = tsv_rows(result.stdout)
        self.assertEqual(header, TSV_KEYS)
        self.assertEqual([r["name"] for r in rows], paths + ["total"])
        self.assertEqual([r["kind"] for r in rows],
                         ["file"] * len(paths) + ["total"])
        for row, path in zip(rows, paths):
            with self.subTest(path=path):
                self.check_row(row, path)
        total = rows[-1]
        for key in ("bytes", "bits", "blocks"):
            self.assertEqual(int(total[key]),
                             sum(int(r[key]) for r in rows[:-1]))
        self.assertEqual(int(total["estimated_bytes"]),
                         (int(total["bits"]) + 7) // 8)

    def test_one_file_has_no_total(self):
        result = run(["--format=tsv", self.path("text")])
        _, rows = tsv_rows(result.stdout)
        self.assertEqual([r["name"] for r in rows], [self.path("text")])

    def test_block_sums_equal_per_block_calls(self):
        cases = [("4k", 4096), ("7000", 7000), ("1KiB", 1024), ("1", 1),
                 ("1kB", 1024), ("1Ki", 1024), ("1m", 1 << 20),
                 ("64K", 65536), ("1M", 1 << 20), ("2147483646", MAX_INPUT)]
        for option, block in cases:
            for name in ("text", "zeros", "one", "empty"):
                if block == 1 and name == "text":
                    continue  # 200 000 one-byte blocks say nothing more
                with self.subTest(block=option, file=name):
                    result = run(["-B", option, "--format=tsv",
                                  self.path(name)])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    _, rows = tsv_rows(result.stdout)
                    self.check_row(rows[0], self.path(name), block)

    def test_standard_input_equals_the_path(self):
        path = self.path("text")
        for block in ([], ["-B", "50000"]):
            with self.subTest(block=block):
                from_path = run(["--format=tsv"] + block + [path])
                for args in ([], ["-"]):
                    from_pipe = run(["--format=tsv"] + block + args,
                                    stdin=None, input=self.files["text"])
                    self.assertEqual(from_pipe.returncode, 0)
                    self.assertEqual(
                        from_pipe.stdout,
                        from_path.stdout.replace(path.encode(), b"-"))

    def test_stdin_among_files(self):
        result = run(["--format=tsv", self.path("one"), "-",
                      self.path("zeros")], stdin=None,
                     input=self.files["text"])
        _, rows = tsv_rows(result.stdout)
        self.assertEqual([r["name"] for r in rows],
                         [self.path("one"), "-", self.path("zeros"), "total"])
        self.check_row(rows[1], self.path("text"))

    def test_empty_pipe_is_one_empty_block(self):
        result = run(["--format=tsv"])
        _, rows = tsv_rows(result.stdout)
        self.assertEqual(rows, [dict(zip(TSV_KEYS, [
            "-", "0", "0", "0", "0.0000", "0.00", "1", "file"]))])

    def test_standard_input_is_read_from_where_it_stands(self):
        # As cat and wc: { dd bs=1000 count=1 of=/dev/null; morvel; } < FILE
        path = self.path("text")
        tail = self.path("text-tail")
        with open(tail, "wb") as f:
            f.write(self.files["text"][1000:])
        try:
            with open(path, "rb") as f:
                os.lseek(f.fileno(), 1000, os.SEEK_SET)
                result = run(["--format=tsv"], stdin=f)
                left_at = os.lseek(f.fileno(), 0, os.SEEK_CUR)
            self.assertEqual(result.returncode, 0, result.stderr)
            _, rows = tsv_rows(result.stdout)
            self.check_row(rows[0], tail)
            self.assertEqual(left_at, len(self.files["text"]))
        finally:
            os.unlink(tail)

    def test_file_that_states_more_than_it_holds(self):
        # sysfs attributes state a size of a page and hold a few bytes.
        for path in ("/sys/kernel/mm/transparent_hugepage/enabled",
                     "/sys/devices/system/cpu/online",
                     "/sys/kernel/profiling"):
            try:
                with open(path, "rb") as f:
                    content = f.read()
            except OSError:
                continue
            if os.stat(path).st_size > len(content):
                break
        else:
            self.skipTest("no sysfs file that states more than it holds")
        result = run(["--format=tsv", path])
        self.assertEqual(result.returncode, 0, result.stderr)
        _, rows = tsv_rows(result.stdout)
        self.assertEqual(int(rows[0]["bytes"]), len(content))
        self.assertEqual(int(rows[0]["blocks"]), 1)

    def test_levels_are_bzip2_block_sizes(self):
        path = self.path("text")
        for level in (1, 2, 9):
            with self.subTest(level=level):
                self.assertEqual(
                    run([f"-{level}", "--format=tsv", path]).stdout,
                    run(["-B", str(level * 100_000), "--format=tsv",
                         path]).stdout)

    def test_names_from_a_nul_separated_list(self):
        odd = os.path.join(self.dir, "new\nline")
        with open(odd, "wb") as f:
            f.write(b"abc")
        names = [self.path("one"), odd, self.path("text")]
        listed = self.path("list")
        with open(listed, "wb") as f:
            f.write(b"".join(os.fsencode(n) + b"\0" for n in names))
        try:
            expected = run(["--format=tsv"] + names).stdout
            self.assertEqual(
                run(["--format=tsv", f"--files0-from={listed}"]).stdout,
                expected)
            with open(listed, "rb") as f:
                self.assertEqual(
                    run(["--format=tsv", "--files0-from=-"], stdin=f).stdout,
                    expected)
            # An empty name is an error of its own; the others are done.
            with open(listed, "ab") as f:
                f.write(b"\0")
            result = run(["--format=tsv", f"--files0-from={listed}"])
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, expected)
            self.assertEqual(
                result.stderr.decode(),
                f"morvel: {listed}:4: invalid zero-length file name\n")
            result = run(["--format=tsv", "--files0-from=-"], stdin=None,
                         input=b"\0-\0")
            self.assertEqual(result.stderr.decode().splitlines(), [
                "morvel: -:1: invalid zero-length file name",
                "morvel: -:2: standard input is not a file name when the "
                "names come from it"])
            result = run(["--files0-from="])
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, b"morvel: cannot open '' for "
                             b"reading: No such file or directory\n")
        finally:
            os.unlink(odd)
            os.unlink(listed)

    def test_names_from_a_list_are_taken_as_they_come(self):
        # A row is out while the list is still being written.
        process = subprocess.Popen(
            [MORVEL, "-q", "--format=tsv", "--files0-from=-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            process.stdin.write(os.fsencode(self.path("one")) + b"\0")
            process.stdin.flush()
            first = read_lines(process.stdout, 2)
            still_running = process.poll() is None
        finally:
            process.stdin.close()
            process.stdout.close()
            process.wait(timeout=60)
        self.assertTrue(still_running)
        self.assertEqual(first[1].split(b"\t")[0],
                         os.fsencode(self.path("one")))

    def test_endless_lists_give_endless_rows_in_bounded_memory(self):
        # As wc: an endless list of empty names is an endless stream of
        # errors, one of a file an endless stream of rows.
        one = os.fsencode(self.path("one"))
        cases = [
            (["--files0-from=/dev/zero"], None, "stderr",
             b"morvel: /dev/zero:%d: invalid zero-length file name"),
            (["--files0-from=-"], ["sh", "-c", 'yes "$0" | tr "\\n" "\\0"',
                                   one], "stdout", one + b"\t1\t"),
        ]
        for args, writer_command, stream, line in cases:
            with self.subTest(args=args):
                writer = (subprocess.Popen(writer_command,
                                           stdout=subprocess.PIPE)
                          if writer_command else None)
                process = subprocess.Popen(
                    [MORVEL, "-q", "-j2", "--format=tsv"] + args,
                    stdin=writer.stdout if writer else subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=limit_address_space(1 << 30))
                try:
                    lines = read_lines(getattr(process, stream),
                                       100_000 + (stream == "stdout"))
                    peak = peak_memory(process.pid)
                finally:
                    process.kill()
                    process.wait(timeout=60)
                    process.stdout.close()
                    process.stderr.close()
                    if writer:
                        writer.kill()
                        writer.wait()
                        writer.stdout.close()
                lines = lines[1:] if stream == "stdout" else lines
                self.assertEqual(len(lines), 100_000)
                for k in (0, 99_999):
                    self.assertTrue(lines[k].startswith(
                        line % (k + 1) if b"%d" in line else line), lines[k])
                if not SANITIZED:
                    self.assertLess(peak, 64 << 20)

    def test_file_that_grows_is_read_to_its_end(self):
        # small is read while the large file's block holds the one thread,
        # and grows before its block starts.
        large, small = self.path("large"), self.path("small")
        with open(large, "wb") as f:
            f.write(random.Random(5).randbytes(8 << 20))
        with open(small, "wb") as f:
            f.write(b"hello\n")
        try:
            process = subprocess.Popen(
                [MORVEL, "-q", "-j1", "--format=tsv", large, small],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            fds = f"/proc/{process.pid}/fd"
            while process.poll() is None:
                try:
                    if any(os.readlink(os.path.join(fds, fd)) == small
                           for fd in os.listdir(fds)):
                        break
                except OSError:
                    pass
                time.sleep(0.001)
            grown = self.files["text"][:100_000]
            with open(small, "ab") as f:
                f.write(grown)
            stdout, stderr = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, stderr)
            _, rows = tsv_rows(stdout)
            self.assertEqual(rows[1]["name"], small)
            self.assertEqual(int(rows[1]["bytes"]), 6 + len(grown))
            # The growth is one block more.
            self.assertEqual(rows[1]["blocks"], "2")
        finally:
            os.unlink(large)
            os.unlink(small)

    def test_tiny_blocks_of_a_large_file_plan_in_bounded_memory(self):
        # 3 GiB in 64-byte blocks: 50 million blocks, planned as read.
        sparse = self.path("sparse")
        with open(sparse, "wb") as f:
            f.truncate(3 << 30)
        try:
            process = subprocess.Popen(
                [MORVEL, "-q", "-j1", "-B", "64", "--format=tsv", sparse],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=limit_address_space(512 << 20))
            try:
                said = read_lines(process.stderr, 1, timeout=2)
                running = process.poll() is None
                peak = peak_memory(process.pid) if running else 0
            finally:
                process.kill()
                process.wait(timeout=60)
                process.stdout.close()
                process.stderr.close()
        finally:
            os.unlink(sparse)
        self.assertEqual(said, [])
        self.assertTrue(running)
        if not SANITIZED:
            self.assertLess(peak, 64 << 20)

    def test_rows_per_block_with_offsets(self):
        path = self.path("text")
        data = self.files["text"]
        block = 64 * 1024
        plain = tsv_rows(run(["-B", "64k", "--format=tsv", path,
                              self.path("one")]).stdout)[1]
        header, rows = tsv_rows(run(["-B", "64k", "--blocks", "--format=tsv",
                                     path, self.path("one")]).stdout)
        self.assertEqual(header, tsv_keys(offset=True))
        self.assertEqual([r["kind"] for r in rows], ["block"] * 5 + ["total"])
        self.assertEqual([r["name"] for r in rows],
                         [path] * 4 + [self.path("one"), "total"])
        self.assertEqual([r["offset"] for r in rows],
                         ["0", "65536", "131072", "196608", "0", ""])
        piece = self.path("piece")
        try:
            for k, row in enumerate(rows[:4]):
                with open(piece, "wb") as f:
                    f.write(data[k * block:(k + 1) * block])
                with self.subTest(block=k):
                    self.check_row(row, piece)
        finally:
            os.unlink(piece)
        for key in ("bytes", "bits", "blocks"):
            self.assertEqual(rows[-1][key], plain[-1][key])
        json_block = json_rows(run(["-B", "64k", "--blocks", "--format=json",
                                    path]).stdout)
        self.assertEqual(list(json_block[0]),
                         json_keys(offset=True))
        self.assertEqual(json_block[3]["offset"], 196608)
        table = run(["-B", "64k", "--blocks", path]).stdout.decode()
        self.assertEqual(table.splitlines()[0].split()[0], "offset")
        self.assertEqual([line.split()[0] for line in table.splitlines()[1:]],
                         ["0", "65536", "131072", "196608"])

    def test_total_modes(self):
        one, text = self.path("one"), self.path("text")
        cases = [("auto", [one], [one]), ("auto", [one, text],
                                           [one, text, "total"]),
                 ("always", [one], [one, "total"]),
                 ("only", [one, text], ["total"]),
                 ("never", [one, text], [one, text])]
        for mode, paths, names in cases:
            with self.subTest(mode=mode, files=len(paths)):
                result = run([f"--total={mode}", "--format=tsv"] + paths)
                self.assertEqual(result.returncode, 0, result.stderr)
                _, rows = tsv_rows(result.stdout)
                self.assertEqual([r["name"] for r in rows], names)
                table = run([f"--total={mode}"] + paths).stdout.decode()
                self.assertEqual(
                    [line.split()[-1] for line in table.splitlines()[1:]],
                    names)

    def test_xz_sizes_equal_xz_compress_and_decode(self):
        for name in ("text", "random", "empty"):
            for block in (0, 30000):
                with self.subTest(file=name, block=block):
                    path = self.path(name)
                    stream = os.path.join(self.dir, "stream.xz")
                    size, bits, blocks, xz_bytes = reference(
                        path, block, stream)
                    args = ["--xz", "--format=json", path]
                    if block:
                        args[:0] = ["-B", str(block)]
                    result = run(args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    row = json_rows(result.stdout)[0]
                    self.assertEqual(list(row), json_keys(xz=True))
                    self.assertEqual((row["bytes"], row["bits"],
                                      row["blocks"], row["xz_bytes"]),
                                     (size, bits, blocks, xz_bytes))
                    decoded = subprocess.run([XZ_TOOL, "-dc", stream],
                                             capture_output=True, check=True)
                    self.assertEqual(decoded.stdout, self.files[name])


class Formats(Fixture):
    def test_json_rows_parse_with_exact_keys_and_types(self):
        paths = [self.path("text"), self.path("empty")]
        result = run(["--format=json"] + paths)
        rows = json_rows(result.stdout)
        self.assertEqual([r["name"] for r in rows], paths + ["total"])
        for row in rows[:-1]:
            self.assertEqual(list(row), json_keys())
            self.assertEqual(row["kind"], "file")
        # The total row says so, so that it is not a file.
        self.assertEqual(list(rows[-1]), json_keys(total=True))
        self.assertIs(rows[-1]["total"], True)
        self.assertEqual(rows[-1]["kind"], "total")
        for row in rows:
            for key in ("bytes", "bits", "estimated_bytes", "blocks"):
                self.assertIs(type(row[key]), int)
            bits, size = row["bits"], row["bytes"]
            per_byte = bits / size if size else 0.0
            self.assertAlmostEqual(row["bits_per_byte"], per_byte, places=4)
            self.assertAlmostEqual(row["percent"], per_byte * 12.5, places=2)
        # Fixed places: four for bits per byte, two for the percentage.
        for line in result.stdout.decode().splitlines():
            self.assertRegex(line, r'"bits_per_byte": \d+\.\d{4}, '
                                   r'"percent": \d+\.\d{2},')

    def test_tsv_header_and_places(self):
        result = run(["--format=tsv", "--xz", self.path("one")])
        header, rows = tsv_rows(result.stdout)
        self.assertEqual(header, tsv_keys(xz=True))
        self.assertRegex(rows[0]["bits_per_byte"], r"^\d+\.\d{4}$")
        self.assertRegex(rows[0]["percent"], r"^\d+\.\d{2}$")

    def test_table_aligns_rows_and_shows_blocks_when_cut(self):
        # The name comes last, as in wc and du: the numbers line up however
        # long a name is.
        paths = [self.path("text"), self.path("one")]
        plain = run(paths).stdout.decode().splitlines()
        self.assertEqual(plain[0].split(),
                         ["bytes", "bits", "est.", "bytes", "bits/byte",
                          "percent", "name"])
        self.assertEqual([line.split()[-1] for line in plain[1:]],
                         paths + ["total"])
        names = ["name"] + paths + ["total"]
        self.assertEqual(
            len({len(line) - len(name) for line, name in zip(plain, names)}),
            1, plain)
        tsv = tsv_rows(run(["--format=tsv"] + paths).stdout)[1]
        for line, row in zip(plain[1:], tsv):
            cells = line.split()
            self.assertEqual(cells[0:3], [row["bytes"], row["bits"],
                                          row["estimated_bytes"]])
        cut = run(["-B", "64k", "--xz"] + paths).stdout.decode().splitlines()
        self.assertEqual(cut[0].split()[-4:], ["blocks", "xz", "bytes", "name"])
        self.assertEqual(cut[1].split()[-3], "4")

    def test_jsonl_is_json(self):
        paths = [self.path("one"), self.path("text")]
        self.assertEqual(run(["--format=jsonl"] + paths).stdout,
                         run(["--format=json"] + paths).stdout)

    def test_table_holds_inputs_of_unknown_size(self):
        # Standard input from a pipe: done before the header when it comes
        # first, of the size an input may reach when it comes later.
        text = self.files["text"]
        for args in ([], ["-"], [self.path("one"), "-"],
                     ["-", self.path("one")]):
            with self.subTest(args=args):
                result = run(args, stdin=None, input=text)
                lines = result.stdout.decode().splitlines()
                names = ["name"] + [args[k] if k < len(args) else "-"
                                    for k in range(max(len(args), 1))]
                names += ["total"] * (len(args) > 1)
                self.assertEqual([line.split()[-1] for line in lines], names)
                self.assertEqual(
                    len({len(line) - len(name)
                         for line, name in zip(lines, names)}), 1, lines)

    def test_awkward_names(self):
        names = [b"tab\there", b"new\nline", b'quote"d', b"back\\slash",
                 b"caf\xc3\xa9", b"latin\xe9", b"latin\xe8", b"bell\x07",
                 b'"lead', b"next\xc2\x85line", b"sep\xe2\x80\xa8"]
        shown = ["tab\\there", "new\\nline", 'quote"d', "back\\\\slash",
                 "caf\u00e9", "latin\\xe9", "latin\\xe8", "bell\\x07",
                 '"lead', "next\\xc2\\x85line", "sep\\xe2\\x80\\xa8"]
        parsed = ["tab\there", "new\nline", 'quote"d', "back\\slash",
                  "caf\u00e9", "latin\ufffd", "latin\ufffd", "bell\x07",
                  '"lead', "next\x85line", "sep\u2028"]
        folder = os.fsencode(self.dir)
        paths = [os.path.join(folder, n) for n in names]
        for p in paths:
            with open(p, "wb") as f:
                f.write(b"abc")
        try:
            prefix = self.dir + "/"
            tsv = run(["--format=tsv"] + paths)
            lines = tsv.stdout.decode().split("\n")[1:-1]
            self.assertEqual(len(lines), len(names) + 1)
            self.assertEqual([line.split("\t")[0] for line in lines],
                             [prefix + s for s in shown] + ["total"])
            # Every row as wide as the header, the total's included.
            for line in lines:
                self.assertEqual(len(line.split("\t")), len(TSV_KEYS))
            self.assertEqual(lines[-1].split("\t")[-1], "total")
            # A reader that splits lines on every Unicode line end, and
            # csv without quoting, see the same rows.
            self.assertEqual(len(tsv.stdout.decode().splitlines()),
                             len(names) + 2)
            with_csv = list(csv.reader(io.StringIO(tsv.stdout.decode()),
                                       delimiter="\t",
                                       quoting=csv.QUOTE_NONE))
            self.assertEqual([r[0] for r in with_csv[1:]],
                             [line.split("\t")[0] for line in lines])
            json_out = run(["--format=json"] + paths).stdout
            self.assertEqual(len(json_out.decode().splitlines()),
                             len(names) + 1)
            rows = json_rows(json_out)
            self.assertEqual([r["name"] for r in rows],
                             [prefix + s for s in parsed] + ["total"])
            # Names that are not UTF-8 stay apart in escaped_name.
            self.assertEqual([r["escaped_name"] for r in rows],
                             [prefix + s for s in shown] + ["total"])
            table = run(paths).stdout.decode().split("\n")
            self.assertEqual(len(table), len(names) + 3)
            self.assertTrue(table[1].endswith("  " + prefix + "tab\\there"))
        finally:
            for p in paths:
                os.unlink(p)

    def test_thread_counts_give_the_same_output(self):
        paths = [self.path(n) for n in ("text", "random", "zeros", "one")]
        for block in ([], ["-B", "9000"]):
            outputs = {run(["-j", str(j), "--format=tsv"] + block + paths).stdout
                       for j in (1, 2, 3, 8, 32)}
            # 0: one per processor; -T as xz and zstd spell it.
            outputs |= {run(args + ["--format=tsv"] + block + paths).stdout
                        for args in (["-j", "0"], ["-T", "3"],
                                     ["--threads=0"], [])}
            self.assertEqual(len(outputs), 1, outputs)


class Errors(Fixture):
    def assert_reports_others(self, result, bad, good):
        self.assertEqual(result.returncode, 1)
        header, rows = tsv_rows(result.stdout)
        self.assertEqual([r["name"] for r in rows], good + ["total"])
        lines = result.stderr.decode().splitlines()
        self.assertEqual([line.split(": ")[1] for line in lines], bad)
        return lines

    def test_unreadable_files_are_reported_and_the_rest_done(self):
        missing = self.path("no-such-file")
        lines = self.assert_reports_others(
            run(["--format=tsv", self.path("one"), missing, self.dir,
                 self.path("text")]),
            [missing, self.dir], [self.path("one"), self.path("text")])
        self.assertEqual(lines, [f"morvel: {missing}: No such file or directory",
                                 f"morvel: {self.dir}: Is a directory"])

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_no_permission(self):
        locked = self.path("locked")
        with open(locked, "wb") as f:
            f.write(b"secret")
        os.chmod(locked, 0)
        try:
            lines = self.assert_reports_others(
                run(["--format=tsv", locked, self.path("one")]), [locked],
                [self.path("one")])
            self.assertEqual(lines, [f"morvel: {locked}: Permission denied"])
        finally:
            os.unlink(locked)

    def test_memory_too_small_for_one_block(self):
        text = self.path("text")
        result = run(["--format=tsv", "--memory=1M", text, self.path("one")])
        lines = self.assert_reports_others(result, [text], [self.path("one")])
        self.assertRegex(
            lines[0],
            rf"^morvel: {text}: not enough memory for a block of 195\.3 KiB "
            r"\(about 1\.7 MiB needed\); try a larger --memory or a smaller "
            r"--block-size$")
        # The same input in blocks that fit is estimated.
        result = run(["--format=tsv", "--memory=1M", "-B", "64k", text])
        self.assertEqual(result.returncode, 0, result.stderr)
        # Standard input: the need of what has arrived.
        result = run(["--format=tsv", "--memory=1M"], stdin=None,
                     input=self.files["text"])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"morvel: -: not enough memory for a block of",
                      result.stderr)

    @unittest.skipIf(SANITIZED, "a sanitizer needs an unlimited address space")
    def test_failed_allocation_names_its_cause(self):
        # The budget allows the block; the address space does not.
        zeros = self.path("zeros-40M")
        with open(zeros, "wb") as f:
            f.truncate(40 << 20)
        try:
            result = subprocess.run(
                [MORVEL, "-q", "-j1", "--memory=1T", "--format=tsv", zeros,
                 self.path("one")], capture_output=True, timeout=120,
                preexec_fn=limit_address_space(256 << 20))
        finally:
            os.unlink(zeros)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr.decode(),
            f"morvel: {zeros}: Cannot allocate memory for a block of 40.0 "
            "MiB (about 360.0 MiB needed); the address space is limited to "
            "256.0 MiB (ulimit -v)\n")
        self.assertEqual([r["name"] for r in tsv_rows(result.stdout)[1]],
                         [self.path("one"), "total"])

    def test_memory_hint_names_what_helps(self):
        # The xz encoder alone needs 700 MiB: a smaller block cannot help.
        result = run(["--format=tsv", "--xz", "--memory=500M",
                      self.path("one")])
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(),
                         r"^morvel: [^\n]*/one: not enough memory for a "
                         r"block of 1 bytes \(about 700\.0 MiB needed\); try "
                         r"a larger --memory\n$")

    def test_names_in_messages_are_escaped(self):
        missing = os.path.join(self.dir, "no\nsuch\x1b[31m")
        result = run(["--format=tsv", missing])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr.decode(),
            f"morvel: {self.dir}/no\\nsuch\\x1b[31m: No such file or "
            "directory\n")

    def test_help_and_version_to_a_full_device(self):
        for option in ("--help", "--version", "-V", "-h"):
            with self.subTest(option=option), open("/dev/full", "wb") as full:
                result = subprocess.run([MORVEL, option], stdout=full,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(
                    result.stderr,
                    b"morvel: standard output: No space left on device\n")

    def test_bad_options_exit_2_before_reading(self):
        # A FIFO with no writer: opening it would hang the program.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        cases = [
            (["--no-such"], "unknown option '--no-such'"),
            (["-x"], "unknown option '-x'"),
            (["-xq"], "unknown option '-x'"),
            (["-qx"], "unknown option '-x'"),
            (["--xz=1"], "option '--xz' does not take a value"),
            (["--quiet=yes"], "option '--quiet' does not take a value"),
            (["--qui=yes"], "option '--qui' does not take a value"),
            (["--total=some"], "total 'some' is not auto, always, only"),
            (["-B", "0"], "block size '0' is not between 1 and 2147483646"),
            (["-B", "2G"], "block size '2G' is not between 1 and 2147483646"),
            (["-B", "2147483647"], "is not between 1 and 2147483646"),
            (["-B", "12q"], "block size '12q' is not a size"),
            (["-B", ""], "block size '' is not a size"),
            (["--block-size=-5"], "block size '-5' is not a size"),
            (["-j", "-1"], "thread count '-1' is not a number"),
            (["-j", "two"], "thread count 'two' is not a number"),
            (["-T", "4097"], "thread count '4097' is not a number"),
            (["--threads=99999"], "thread count '99999' is not a number"),
            (["--memory=lots"], "memory 'lots' is not a size"),
            (["--memory=0"], "memory '0' is not a size"),
            (["--format=xml"], "format 'xml' is not table, tsv, json or jsonl"),
            (["--block=1k"], "option '--block' is ambiguous; possibilities: "
                             "'--block-size' '--blocks'"),
            (["--f=x"], "option '--f' is ambiguous; possibilities: "
                        "'--format' '--files0-from'"),
            (["-B", "99999999999999999999"],
             "block size '99999999999999999999' is not between 1 and"),
            (["-B", "1T"], "block size '1T' is not between 1 and"),
            (["-B", "1mb"], "block size '1mb' is not a size"),
            (["--memory=99999999999999999999"], "is not a size from 1 byte"),
            (["-B"], "option '-B' needs a value"),
            (["--memory"], "option '--memory' needs a value"),
            (["-qB"], "option '-B' needs a value"),
            (["--files0-from=list"], "cannot be combined with --files0-from"),
        ]
        try:
            for args, problem in cases:
                with self.subTest(args=args):
                    result = run([fifo, "-"] + args, stdin=None, input=b"x",
                                 timeout=20)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stdout, b"")
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(problem, lines[0])
                    self.assertTrue(lines[0].startswith("morvel: "))
                    self.assertTrue(lines[0].endswith("try 'morvel --help'"))
        finally:
            os.unlink(fifo)

    def test_full_device_exits_1(self):
        for fmt in ("table", "tsv", "json"):
            with self.subTest(format=fmt), open("/dev/full", "wb") as full:
                result = subprocess.run(
                    [MORVEL, "-q", f"--format={fmt}", self.path("one")],
                    stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(
                    result.stderr,
                    b"morvel: standard output: No space left on device\n")

    def test_closed_pipe_ends_quietly_by_the_signal(self):
        # As cat, wc and xz in a pipeline: SIGPIPE at its default action
        # ends the program, with nothing on standard error.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            # The child starts with SIGPIPE at its default action.
            result = subprocess.run(
                [MORVEL, "-q", "--format=json", self.path("one"),
                 self.path("zeros")],
                stdout=write_end, stderr=subprocess.PIPE, timeout=60,
                preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                 signal.SIG_DFL))
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, -signal.SIGPIPE)
        self.assertEqual(result.stderr, b"")

    def test_file_that_shrinks_while_read(self):
        # Blocks are read one or two ahead of the single thread, so the
        # file is cut while most of it is still to be read.
        path = self.path("shrinking")
        with open(path, "wb") as f:
            f.write(random.Random(3).randbytes(24 << 20))
        cutter = threading.Timer(0.3, os.truncate, (path, 1 << 20))
        try:
            cutter.start()
            result = run(["-j", "1", "-B", "1M", "--format=tsv", path,
                          self.path("one")])
        finally:
            cutter.join()
            os.unlink(path)
        self.assertIn(result.returncode, (0, 1), "ended by a signal")
        _, rows = tsv_rows(result.stdout)
        self.assertIn(self.path("one"), [r["name"] for r in rows])
        if result.returncode == 1:
            self.assertEqual(
                result.stderr.decode(),
                f"morvel: {path}: file shrank while it was read\n")


class Progress(Fixture):
    def slow_input(self):
        """Standard input that takes 2 s to arrive."""
        return subprocess.Popen(["sh", "-c", "sleep 2; echo abc"],
                                stdout=subprocess.PIPE)

    def test_progress_only_on_a_terminal(self):
        writer = self.slow_input()
        result = subprocess.run([MORVEL, "--format=tsv"], stdin=writer.stdout,
                                capture_output=True, timeout=60)
        writer.stdout.close()
        writer.wait()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(len(tsv_rows(result.stdout)[1]), 1)

    def run_on_terminal(self, args, stdout_too=False, status=0,
                        line_drawn=True):
        """Runs morvel with standard error (and with stdout_too standard
        output) on a pseudo-terminal; returns what the terminal got and
        standard output. Standard input, "abc\\n", comes once the progress
        line is drawn, or without line_drawn after two seconds in which the
        terminal got nothing."""
        controller, terminal = pty.openpty()
        process = subprocess.Popen([MORVEL, "--format=tsv"] + args,
                                   stdin=subprocess.PIPE,
                                   stdout=terminal if stdout_too
                                   else subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        if line_drawn:
            shown = self.read_terminal(controller, until=b" elapsed")
        else:
            shown = self.read_terminal(controller, quiet_for=2)
        process.stdin.write(b"abc\n")
        process.stdin.close()
        shown += self.read_terminal(controller)
        stdout = b"" if stdout_too else process.stdout.read()
        if not stdout_too:
            process.stdout.close()
        process.wait(timeout=30)
        os.close(controller)
        self.assertEqual(process.returncode, status)
        return shown, stdout

    @staticmethod
    def read_terminal(controller, until=None, quiet_for=30):
        """What the terminal gets until its last user has gone, until it has
        got `until`, or until it gets nothing for quiet_for seconds."""
        shown = b""
        while until is None or until not in shown:
            ready, _, _ = select.select([controller], [], [], quiet_for)
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's last user has gone
                break
            if not chunk:
                break
            shown += chunk
        return shown

    def test_progress_on_a_terminal_is_erased(self):
        shown, stdout = self.run_on_terminal([])
        self.assertRegex(shown,
                         rb"\rmorvel: 0 bytes, 0 blocks, \d+:\d\d elapsed")
        # The last thing written blanks the line.
        self.assertRegex(shown, rb"\r +\r$")
        self.assertEqual(len(tsv_rows(stdout)[1]), 1)

    def test_table_rows_come_as_they_are_done(self):
        # The header and the first file's row are out while the second
        # input stays silent: standard input, a pipe left open, or a FIFO
        # no writer has opened yet. The rest follows the input's end.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        try:
            for second in ("-", fifo):
                with self.subTest(second=second):
                    self.check_first_row_before(second)
        finally:
            os.unlink(fifo)

    def check_first_row_before(self, second):
        process = subprocess.Popen([MORVEL, "-q", self.path("one"), second],
                                   stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        try:
            first = read_lines(process.stdout, 2, timeout=30)
            still_running = process.poll() is None
            if second == "-":
                process.stdin.write(b"abc\n")
            else:
                with open(second, "wb") as writer:
                    writer.write(b"abc\n")
            process.stdin.close()
            rest = process.stdout.read().splitlines()
        finally:
            process.stdout.close()
            process.wait(timeout=30)
        self.assertTrue(still_running)
        self.assertEqual([line.split()[-1] for line in first],
                         [b"name", os.fsencode(self.path("one"))])
        self.assertEqual([line.split()[-1] for line in rest],
                         [os.fsencode(second), b"total"])
        self.assertEqual(first[1].split()[0], b"1")
        self.assertEqual([line.split()[0] for line in rest], [b"4", b"5"])

    def test_quiet(self):
        shown, _ = self.run_on_terminal(["-q"], line_drawn=False)
        self.assertEqual(shown, b"")

    def test_rows_and_messages_erase_the_progress_line(self):
        missing = self.path("no-such")
        shown, _ = self.run_on_terminal(["-", missing], stdout_too=True,
                                        status=1)
        self.assertRegex(shown, rb"elapsed")
        # Erased, written from the start of the line, drawn again.
        self.assertRegex(shown, rb"\r +\r-\t4\t\d+\t[^\r]*\r\n\rmorvel: ")
        self.assertRegex(shown, rb"\r +\rmorvel: " + re.escape(
            missing.encode()) + rb": No such file or directory\r\n")

    def test_interrupt_erases_the_line(self):
        # As xz -v: the shell's next output starts a line of its own.
        path = self.path("noise")
        with open(path, "wb") as f:
            f.write(random.Random(17).randbytes(32 << 20))
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen(
                [MORVEL, "-j1", "--format=tsv", path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=terminal)
            os.close(terminal)
            shown = b""
            while b"elapsed" not in shown:
                ready, _, _ = select.select([controller], [], [], 60)
                self.assertTrue(ready, shown)
                shown += os.read(controller, 4096)
            process.send_signal(signal.SIGINT)
            shown += self.read_terminal(controller)
            process.stdout.read()
            process.stdout.close()
            process.wait(timeout=60)
        finally:
            os.close(controller)
            os.unlink(path)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertRegex(shown, rb"elapsed[^\r]*\r +\r$")

    def test_no_progress_while_reading_a_terminal(self):
        controller, terminal = pty.openpty()
        process = subprocess.Popen([MORVEL, "--format=tsv"], stdin=terminal,
                                   stdout=subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        time.sleep(2)
        os.write(controller, b"abc\n\x04")
        shown = self.read_terminal(controller)
        stdout = process.stdout.read()
        process.stdout.close()
        process.wait(timeout=30)
        os.close(controller)
        self.assertEqual(process.returncode, 0)
        self.assertNotIn(b"morvel:", shown)
        self.assertEqual(tsv_rows(stdout)[1][0]["bytes"], "4")

    def progress_on_random_file(self, seed, mib, options, before=()):
        """What morvel OPTIONS [BEFORE...] FILE draws on its terminal, FILE
        holding `mib` MiB of random bytes."""
        path = self.path("random-%d" % seed)
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(mib << 20))
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen(
                [MORVEL, *options, *before, path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=terminal)
            os.close(terminal)
            shown = self.read_terminal(controller)
            process.stdout.read()
            process.stdout.close()
            process.wait(timeout=300)
        finally:
            os.close(controller)
            os.unlink(path)
        return shown

    def test_progress_bytes_never_go_down(self):
        # The estimate of random bytes raises its total at the walk, which
        # would take the bytes shown back, block after block. A run done
        # before the line was drawn, on a fast machine, is tried again at
        # four times the size.
        units = {b"bytes": 1, b"KiB": 1 << 10, b"MiB": 1 << 20}
        for mib in (32, 128):
            shown = self.progress_on_random_file(
                13, mib, ["-j1", "-B", "8M", "--format=tsv"])
            done = [float(number) * units[unit]
                    for number, unit in re.findall(
                        rb"\rmorvel: ([\d.]+) (bytes|KiB|MiB) of ", shown)]
            if done:
                break
        self.assertTrue(done, shown)
        self.assertEqual(done, sorted(done))

    def progress_lines(self, mib):
        """The progress lines of one block of `mib` MiB of random bytes on
        one thread, with a missing file before it."""
        shown = self.progress_on_random_file(
            11, mib, ["-j1", "--format=tsv"], before=[self.path("no-such")])
        return re.findall(rb"\rmorvel: ([^\r]*)", shown)

    def test_progress_moves_within_a_block_and_keeps_its_total(self):
        # The line is first drawn a second after the start, then a few times
        # a second. The block must outlast three draws: one done sooner, on a
        # fast machine, is tried again at four times the size.
        for mib in (24, 96):
            lines = self.progress_lines(mib)
            within = [line for line in lines if b", 0/1 block, " in line]
            if len(within) >= 3:
                break
        # The missing file leaves the total and the time left in place.
        for line in lines:
            self.assertRegex(line, rb"^[\d.]+ (bytes|KiB|MiB) of %d\.0 MiB, "
                                   rb"[01]/1 block, " % mib)
        done = {line.split(b" of ")[0] for line in within}
        self.assertGreaterEqual(len(done), 2, lines)
        self.assertTrue(any(b"left" in line for line in within), lines)


class ThreadStart(Fixture):
    """The program built with thread starts that fail on demand."""

    def test_blocks_run_on_the_threads_they_get(self):
        program = os.environ.get("MORVEL_THREAD_START_PROGRAM")
        if not program:
            self.skipTest("no MORVEL_THREAD_START_PROGRAM")
        paths = [self.path(n) for n in ("text", "random", "one")]
        for block in ([], ["-B", "64k"]):
            expected = run(["-j8", "--format=tsv"] + block + paths)
            for period in ("1", "2", "3"):
                with self.subTest(block=block, every=period):
                    result = subprocess.run(
                        [program, "-q", "-j8", "--format=tsv"] + block +
                        paths, capture_output=True, timeout=300,
                        env=dict(os.environ,
                                 MORVEL_FAIL_THREAD_STARTS=period))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.stdout, expected.stdout)


class Information(unittest.TestCase):
    def test_help_names_every_option(self):
        result = run(["--help"])
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        self.assertTrue(text.startswith("Usage: morvel [OPTION]... [FILE]..."))
        for option in ("-B, --block-size=SIZE", "-j, --threads=N", "-T N",
                       "-1 ... -9", "--memory=SIZE", "--xz", "--blocks",
                       "--total=WHEN", "--format=FORMAT", "--files0-from=F",
                       "-q, --quiet", "-h, --help", "-V, --version"):
            self.assertIn(option, text)
        self.assertIn("9 x B", text)
        self.assertEqual(run(["-h"]).stdout, result.stdout)

    def test_version(self):
        result = run(["--version"])
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(),
                         r"^morvel \(compkit\) \d+\.\d+\.\d+\n$")
        self.assertEqual(run(["-V"]).stdout, result.stdout)


class LargeFile(unittest.TestCase):
    def test_sparse_file_beyond_the_limit(self):
        """A file longer than one block can be, with an explicit -B."""
        with tempfile.TemporaryDirectory(prefix="morvel-large-") as folder:
            big = os.path.join(folder, "big")
            length = MAX_INPUT + 5 * 1000 * 1000
            with open(big, "wb") as f:
                f.truncate(length)
                f.seek(length - 3)
                f.write(b"end")
            block = 1 << 20
            tail = os.path.join(folder, "tail")
            zeros = os.path.join(folder, "zeros")
            with open(big, "rb") as f:
                f.seek(length // block * block)
                with open(tail, "wb") as t:
                    t.write(f.read())
            with open(zeros, "wb") as f:
                f.truncate(block)
            result = run(["-B", "1M", "-j", "8", "--format=json", big])
            self.assertEqual(result.returncode, 0, result.stderr)
            row = json_rows(result.stdout)[0]
            full_blocks = length // block
            _, zero_bits, _ = reference(zeros)
            _, tail_bits, _ = reference(tail)
            self.assertEqual(row["bytes"], length)
            self.assertEqual(row["blocks"], full_blocks + 1)
            self.assertEqual(row["bits"], full_blocks * zero_bits + tail_bits)


if __name__ == "__main__":
    unittest.main()
