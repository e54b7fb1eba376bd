/*
 * Sorts a short text's suffixes, then prints their order and ranks.
 */
#include <stdio.h>

#include <compkit/morvel.h>

int main(void) {
  const char *text = "banana";
  /* One slot more than the text has letters, for the empty suffix. */
  int symbols[7], order[7];
  for (int i = 0; i < 6; ++i) {
    symbols[i] = (unsigned char)text[i];
  }
  tanvik_suffix_sort(symbols, order, 6, 256, 0);
  /* order:   6 5 3 1 0 4 2   (suffix array, "" first)
     symbols: 4 3 6 2 5 1 0   (rank of each suffix) */
  for (int i = 0; i < 7; ++i) {
    printf("%d%c", order[i], i < 6 ? ' ' : '\n');
  }
  /* The inverse of order: order[1] is 5, so symbols[5] is 1. */
  for (int i = 0; i < 7; ++i) {
    printf("%d%c", symbols[i], i < 6 ? ' ' : '\n');
  }
  return 0;
}
