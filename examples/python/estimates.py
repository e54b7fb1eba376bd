"""The compkit package on a few buffers and a file."""
import threading

import compkit

text = b"banana bandana banana bandana banana"
print(compkit.estimate(text), "bits")  # what a block-sorting coder needs
print(list(compkit.suffix_array(b"banana")))  # [6, 5, 3, 1, 0, 4, 2]
print(len(compkit.xz_compress(text)), "bytes of .xz")

# A file as `morvel -B 900k --format=json` shows it.
row = compkit.estimate_file("README.md", block_size=compkit.parse_size("900k"))
print(row.as_dict())

# Threads share one buffer; the GIL is let go while each estimate runs.
data = memoryview(text * 20000)
results = [0] * 4


def work(slot):
    results[slot] = compkit.estimate(data[: (slot + 1) * 180000])


threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(results)
