/*
 * libpexar2_exectl_wlist (soname libpexar2_exectl_wlist.so.1): the execution
 * whitelist. Needs libpexar2_exectl, whose exectl_objs_free and exectl_obj_free
 * release what the loaders hand out. Results as described in exectl.h.
 *
 * A whitelist entry holds the file's path, the hash of its content (dtype
 * EXECTL_DTYPE_SHA256), its file type and a status. Only regular files can be
 * added; the entries keep the order in which they were added.
 */
#ifndef PEXAR2_EXECTL_WLIST_H
#define PEXAR2_EXECTL_WLIST_H

#include <pexar2/exectl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a regular file with status EXECTL_STATUS_ENABLED; -EEXIST when listed. */
int exectl_wlist_add(const char *path);
/* paths: count pointers, no terminating NULL entry; NULL is allowed when count is 0. */
int exectl_wlist_multi_add(char **paths, int count);
/* Every regular file below dir (recursively, symbolic links not followed); a file
 * already listed is refreshed as by exectl_wlist_update. */
int exectl_wlist_add_by_dir(const char *dir);

/* Reads a listed file again (hash, file type); -ENOENT when not listed. */
int exectl_wlist_update(const char *path);
int exectl_wlist_multi_update(char **paths, int count);
/* Every listed file below dir; a listed file that is gone counts as failed. */
int exectl_wlist_update_by_dir(const char *dir);

/* Removes an entry; -ENOENT when not listed. */
int exectl_wlist_delete(const char *path);
int exectl_wlist_multi_delete(char **paths, int count);
/* Removes every entry below dir. */
int exectl_wlist_delete_by_dir(const char *dir);

/* Stores status, any value, in a listed entry; -ENOENT when not listed. */
int exectl_wlist_change_status(const char *path, int status);
int exectl_wlist_multi_change_status(char **paths, int count, int status);

/* Loaders: on 0, *head holds the first node of a new list, or NULL for no entries;
 * release it with exectl_objs_free. On failure *head is left as it was and
 * nothing is allocated. */
int exectl_wlist_load_all(struct exectl_objs **head);
/* Entries selected by key: the entry whose path equals key, every entry below key
 * taken as a directory, and every entry whose hash equals key. */
int exectl_wlist_load(const char *key, struct exectl_objs **head);

/* Fills *obj with a copy of the entry of path and returns 0; release its texts with
 * exectl_obj_free. -ENOENT, *obj untouched, when not listed. */
int exectl_wlist_load_by_path(const char *path, struct exectl_obj *obj);

/* The hash of path's entry, or NULL when not listed or without a hash. The text
 * belongs to the library: it stays valid until the calling thread's next call of
 * this function; the caller must not free it. */
char *exectl_wlist_get_hash_by_path(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* PEXAR2_EXECTL_WLIST_H */
