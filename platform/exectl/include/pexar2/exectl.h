/*
 * libpexar2_exectl (soname libpexar2_exectl.so.1): execution-control objects and
 * the execution-control extended attribute of files.
 *
 * Whitelist entries are handed out as exectl_obj values (see exectl_wlist.h for
 * the loaders); exectl_objs_free and exectl_obj_free release them.
 *
 * Results: 0 on success, a negative errno value on failure (-EINVAL for a NULL
 * or invalid argument, -ENOENT for a missing file or directory, -ENODATA for a
 * file without the attribute, -EIO when the library's own records cannot be read
 * or written). The functions for several paths or a directory return 0 when every
 * file succeeded, otherwise the number of files that failed (positive); an invalid
 * array or a missing directory gives a negative errno value as above.
 *
 * Paths must be absolute; they are used as given, without normalisation.
 */
#ifndef PEXAR2_EXECTL_H
#define PEXAR2_EXECTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Digest type of an entry's hash. */
#define EXECTL_DTYPE_SHA256 1

/* File type of an entry, read from the file's first bytes. */
#define EXECTL_FTYPE_OTHER 0
#define EXECTL_FTYPE_ELF 1
#define EXECTL_FTYPE_SCRIPT 2 /* begins with "#!" */

/* Status of a new entry; exectl_wlist_change_status stores any value. */
#define EXECTL_STATUS_ENABLED 1

/* One execution-whitelist entry. The texts are allocated with malloc. */
typedef struct exectl_obj {
  char *path;     /* NUL-terminated path of the whitelisted file; may be NULL */
  char *hash;     /* lowercase hex SHA-256 of the file's content; may be NULL */
  int32_t ftype;  /* EXECTL_FTYPE_* */
  int32_t dtype;  /* EXECTL_DTYPE_* */
  int32_t status; /* EXECTL_STATUS_ENABLED or the value last set */
} exectl_obj;

/* A list of entries: singly linked nodes, the last one's next is NULL. */
typedef struct exectl_objs {
  struct exectl_obj obj;
  struct exectl_objs *next;
} exectl_objs;

/* Releases a whole list and sets *head to NULL. NULL head or *head: nothing to do.
 * (The return type is ours to choose: nothing to report.) */
void exectl_objs_free(struct exectl_objs **head);

/* Releases the texts an exectl_obj holds and sets them to NULL; the object itself
 * belongs to the caller. NULL: nothing to do. */
void exectl_obj_free(struct exectl_obj *obj);

/* Records the attribute (the file's hash) for a regular file. */
int exectl_xattr_set(const char *path);
/* paths: count pointers, no terminating NULL entry; NULL is allowed when count is 0. */
int exectl_xattr_multi_set(char **paths, int count);
/* Every regular file below dir (recursively, symbolic links not followed). */
int exectl_xattr_set_for_dir(const char *dir);

/* Removes the attribute; -ENODATA when the file has none. */
int exectl_xattr_clear(const char *path);
int exectl_xattr_multi_clear(char **paths, int count);
/* Removes the attribute of every recorded file below dir. */
int exectl_xattr_clear_for_dir(const char *dir);

/* Stores in *value a malloc'ed copy of the file's attribute text (the caller frees
 * it with free) and returns 0; -ENODATA and *value untouched when there is none. */
int exectl_xattr_get(const char *path, char **value);

#ifdef __cplusplus
}
#endif

#endif /* PEXAR2_EXECTL_H */
