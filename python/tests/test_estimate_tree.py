"""The Dask example examples/python/estimate_tree.py on a local cluster of
two worker processes, over a copy of this repository's sources, against
`morvel --format=tsv` on the same files. Rows are compared by name and by
the columns both outputs have."""
import logging
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, read_tsv

distributed = pytest.importorskip("distributed")

EXAMPLE = ROOT / "examples" / "python" / "estimate_tree.py"
SOURCES = ["compressors", "programs", "utilities", "sample", "examples",
           "tests/morvel", "python/compkit"]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The sources as they are now, with an empty file and a nested folder;
    a copy, so that a build running meanwhile changes nothing."""
    root = tmp_path_factory.mktemp("tree") / "sources"
    for folder in SOURCES:
        shutil.copytree(ROOT / folder, root / folder,
                        ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    (root / "empty").touch()
    return root


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as running:
        yield running


def files_in(tree):
    return sorted(os.path.join(folder, name)
                  for folder, _, names in os.walk(tree) for name in names)


def run_example(tree, *options):
    result = subprocess.run([sys.executable, str(EXAMPLE), str(tree),
                             *options], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_morvel(morvel, paths, *options):
    return subprocess.run([str(morvel), "-q", "--format=tsv", *options,
                           *paths], capture_output=True, text=True,
                          check=True).stdout


def assert_same_rows(ours, theirs):
    our_rows, their_rows = read_tsv(ours), read_tsv(theirs)
    assert len(our_rows) == len(their_rows) > 2
    # The total row is the last of both.
    our_total, their_total = our_rows.pop(), their_rows.pop()
    columns = set(our_total) & set(their_total)
    assert {"name", "bytes", "bits", "blocks"} <= columns
    by_name = {row["name"]: row for row in their_rows}
    assert sorted(by_name) == sorted(row["name"] for row in our_rows)
    for row in our_rows:
        for column in columns:
            assert row[column] == by_name[row["name"]][column], \
                (row["name"], column)
    for column in columns:
        assert our_total[column] == their_total[column], column


def test_on_a_running_cluster(tree, cluster, morvel):
    ours = run_example(tree, "--scheduler", cluster.scheduler_address)
    assert_same_rows(ours, run_morvel(morvel, files_in(tree)))


def test_by_blocks_on_a_running_cluster(tree, cluster, morvel):
    ours = run_example(tree, "--scheduler", cluster.scheduler_address,
                       "--block-size", "4k")
    assert_same_rows(ours, run_morvel(morvel, files_in(tree), "-B", "4k"))


def test_on_a_cluster_of_its_own(tree, morvel):
    ours = run_example(tree, "--workers", "2", "-B", "3000")
    assert_same_rows(ours, run_morvel(morvel, files_in(tree), "-B", "3000"))


def test_a_file_that_cannot_be_read(tmp_path, cluster):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    (tmp_path / "a").write_bytes(b"readable")
    (tmp_path / "b").write_bytes(b"not readable")
    (tmp_path / "b").chmod(0)
    result = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path),
                             "--scheduler", cluster.scheduler_address],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 1
    assert f"estimate_tree.py: {tmp_path / 'b'}: " in result.stderr
    assert [row["name"] for row in read_tsv(result.stdout)] == \
        [str(tmp_path / "a"), "total"]
