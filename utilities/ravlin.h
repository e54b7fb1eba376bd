/*
 * ravlin.h - append-only singly linked list of untyped item pointers.
 *
 * A caller creates a list with ravlin_new, appends items with ravlin_add,
 * walks the nodes itself wherever it needs the items, and ends the list with
 * ravlin_free, which hands every item in turn to a release callback of the
 * caller's choice and then releases all of the list's own memory:
 *
 *   ravlin_list *list = ravlin_new();
 *   ravlin_add(list, item);
 *   for (ravlin_node *node = list->first; node != NULL; node = node->link)
 *     use(node->item);
 *   ravlin_free(list, ravlin_free_simple_item, NULL);
 *
 * Records. Both records are public; the module offers no operation that reads
 * items back, counts them or removes one. As long as a list is changed only
 * by the functions below:
 *   - first and last are both null (empty list) or both set;
 *   - following link from first visits every node once, in the order of
 *     appending, and ends at the node that last names, whose link is null.
 * The functions rely on this and do not restore it: a record changed by other
 * means is used with whatever it holds (see ravlin_add).
 *
 * Results. ravlin_new returns null when memory cannot be had. ravlin_add and
 * ravlin_free return 0 for success and 1 for failure; the causes of a failure
 * are not told apart. Nothing is printed and no error state outlives a call.
 *
 * Ownership. The list record and every node are separate blocks of the C
 * library's heap (malloc/free directly), owned by the list from their
 * creation until ravlin_free. Items belong to the caller: the list stores the
 * pointer only and never reads through it, copies it or compares it. Null is
 * a valid item, and the same item may be appended any number of times; each
 * append makes a node of its own. An item is released only if the callback
 * given to ravlin_free releases it.
 *
 * Threading. The module keeps no state outside the records it hands out, so
 * different lists may be used on different threads at once. A single list
 * has no lock: the caller keeps calls and walks on one list from overlapping.
 * The callback runs on the calling thread, inside ravlin_free.
 *
 * Cost. Appending is one allocation and a fixed number of steps (through
 * last; nothing is walked). Releasing is one callback call and one release
 * per node, and one release for the record.
 */
#ifndef COMPKIT_RAVLIN_H
#define COMPKIT_RAVLIN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ravlin_node ravlin_node;

/* One appended item. */
struct ravlin_node {
  void *item;        /* the caller's item, exactly as passed to ravlin_add */
  ravlin_node *link; /* the next node in the order of appending; null on the
                        last node */
};

/* A list: the nodes of its earliest and its latest item, both null while the
 * list is empty. */
typedef struct ravlin_list {
  ravlin_node *first;
  ravlin_node *last;
} ravlin_list;

/* Release callback: called with an item and the context given to
 * ravlin_free. Returns 0 for success, any other value for failure. It must
 * return normally (no exception, no longjmp) and must not use the list that
 * is being released. */
typedef int (*ravlin_item_callback)(void *item, void *context);

/* Creates an empty list (first and last null). Returns null when the record
 * cannot be allocated. The list belongs to the caller until ravlin_free. */
ravlin_list *ravlin_new(void);

/* Appends item (any value, null included) in a new node behind the last one.
 *
 * Returns 0 when the item was appended. Returns 1 when no node could be
 * allocated, or when list is null; then nothing was stored, the list is
 * exactly as before and the item stays wholly the caller's.
 *
 * The new node becomes first if first is null, is linked behind the node that
 * last names if last is set (two independent tests), and becomes last. On a
 * record whose first is set while last is null, the node is thus linked behind
 * nothing and no walk from first reaches it; on a record whose first is null
 * while last is set, the node becomes first and is also linked behind the
 * node that last named. ravlin_free releases only the nodes a walk from first
 * reaches. */
int ravlin_add(ravlin_list *list, void *item);

/* Ends a list: walks from first along link (last is not read), calls
 * callback(item, context) for every node's item in the order of appending,
 * releasing each node after its call, then releases the record. context is
 * handed unchanged to every call.
 *
 * Returns 0 when every call returned 0 or the list was empty; 1 when any call
 * returned another value (the callback's own value is never passed on). A
 * failing call stops nothing: every later item still reaches the callback.
 * Whatever the result, the record and all its nodes have been released and
 * the list pointer must not be used again.
 *
 * Returns 1 at once for a null list: nothing is called or released.
 * A null callback on a list that holds items releases the list's records,
 * leaves every item alone and returns 1; on an empty list it returns 0. */
int ravlin_free(ravlin_list *list, ravlin_item_callback callback,
                void *context);

/* Callback for lists that own their items, each a single block of the C
 * library's heap standing in the list once only: releases item with free
 * (null included, which free ignores). Ignores context. Returns 0. */
int ravlin_free_simple_item(void *item, void *context);

/* Callback for lists whose items are owned elsewhere: touches nothing.
 * Ignores context. Returns 0. */
int ravlin_free_keep_item(void *item, void *context);

#ifdef __cplusplus
}
#endif

#endif /* COMPKIT_RAVLIN_H */
