#!/usr/bin/env python3
"""Estimates every file of a tree on a Dask cluster, as morvel would.

    estimate_tree.py DIR [--scheduler ADDRESS] [--block-size SIZE]
                         [--workers N]

Writes the rows of `morvel --format=tsv` for every regular file under DIR
(sorted by path; symbolic links and special files are left out), named as
DIR joined with the path below it, then a total row after two or more files.
Each file is cut by the program's block plan (compkit.plan_blocks: without
--block-size the fewest equal blocks of at most compkit.MAX_INPUT bytes, with
it blocks of SIZE bytes, in the program's units such as 900k or 64M), and
each block is one task that estimates it on one thread, so the workers'
threads are the parallelism. A task reads its block itself: every worker
must see the files at the same paths, and have compkit installed. A task of
B bytes takes about 9 B of memory (the block and the estimator's arrays).

Without --scheduler a local cluster of worker processes with one thread
each is started (--workers of them, default one per processor); with an
address (tcp://HOST:8786) the cluster that is there does the work. Dask's
progress bar goes to standard error when it is a terminal. Exit status 1
when a file failed (`estimate_tree.py: NAME: reason` on standard error; the
other rows are still written), 2 for bad arguments.
"""
import argparse
import contextlib
import logging
import os
import sys

import compkit
from distributed import Client, LocalCluster, progress, wait

PROGRAM = "estimate_tree.py"


def estimate_block(path, offset, length):
    """The estimate of length bytes at offset of the file at path, in bits."""
    block = bytearray(length)
    view = memoryview(block)
    got = 0
    with open(path, "rb", buffering=0) as file:
        while got < length:
            n = os.preadv(file.fileno(), [view[got:]], offset + got)
            if n == 0:
                raise OSError("file shrank while it was read")
            got += n
    return compkit.estimate(block, threads=1)


def files_of(tree):
    """The regular files under tree, sorted by their path below it."""
    found = []
    for folder, folders, names in os.walk(tree):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(path)
    return sorted(found, key=lambda p: os.path.relpath(p, tree).split(os.sep))


def block_size_argument(text):
    try:
        size = compkit.parse_size(text)
    except ValueError:
        size = 0
    if not 1 <= size <= compkit.MAX_INPUT:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a block size (1 to {compkit.MAX_INPUT} bytes)")
    return size


def estimate_tree(client, tree, block_size):
    """Returns (rows, errors): a FileEstimate per file that was estimated,
    and the (path, reason) of each file that was not."""
    errors = []
    planned = []
    for path in files_of(tree):
        try:
            size = os.stat(path).st_size
        except OSError as error:
            errors.append((path, error.strerror or str(error)))
            continue
        blocks = compkit.plan_blocks(size, block_size)
        futures = [client.submit(estimate_block, path, offset, length,
                                 pure=False)
                   for offset, length in blocks]
        planned.append((path, size, futures))
    everything = [f for _, _, futures in planned for f in futures]
    if sys.stderr.isatty():
        # Dask draws its bar on standard output, which holds the rows.
        with contextlib.redirect_stdout(sys.stderr):
            progress(everything)
    wait(everything)
    rows = []
    for path, size, futures in planned:
        failed = [f for f in futures if f.status != "finished"]
        if failed:
            error = failed[0].exception()
            errors.append((path, getattr(error, "strerror", None)
                           or str(error)))
            continue
        rows.append(compkit.FileEstimate(
            path, size, sum(f.result() for f in futures), len(futures)))
    return rows, errors, len(planned) + len(errors)


def main():
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Estimates every file of DIR on a Dask "
        "cluster and writes morvel's tsv rows.")
    parser.add_argument("tree", metavar="DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler (default: a local cluster)")
    parser.add_argument("--block-size", "-B", metavar="SIZE",
                        type=block_size_argument,
                        help="blocks of SIZE bytes (default: whole files)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster")
    options = parser.parse_args()
    if not os.path.isdir(options.tree):
        parser.error(f"{options.tree}: not a folder")

    with contextlib.ExitStack() as stack:
        if options.scheduler:
            client = stack.enter_context(Client(options.scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(
                n_workers=options.workers, threads_per_worker=1,
                processes=True, dashboard_address=None,
                silence_logs=logging.ERROR))
            client = stack.enter_context(Client(cluster))
        rows, errors, files = estimate_tree(client, options.tree,
                                            options.block_size)

    for path, reason in errors:
        print(f"{PROGRAM}: {path}: {reason}", file=sys.stderr)
    print(compkit.TSV_HEADER)
    for row in rows:
        print(row.tsv_row())
    if files >= 2:
        print(compkit.total(rows).tsv_row())
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
