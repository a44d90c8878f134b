/* Loads a scene file with migration_load_policy, points the tree at another file
 * and merges it there with migration_save_policy.
 *
 *   migration_call SOURCE TARGET
 *
 * Prints "load NULL" when the load fails; otherwise "modules N" (the module
 * records the tree holds), then "save R" with the save's result. Exit status 0
 * when the calls were made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

int main(int argc, char **argv) {
  MigrationPolicyRecord *tree;
  int modules = 0;
  if (argc != 3) return 64;
  tree = migration_load_policy(argv[1]);
  if (tree == NULL) {
    printf("load NULL\n");
    return 0;
  }
  modules = (tree->admctl != NULL) + (tree->devctl != NULL) + (tree->exectl != NULL) + (tree->filectl != NULL) +
            (tree->kidctl != NULL) + (tree->kmodctl != NULL) + (tree->netctl != NULL) + (tree->pblkctl != NULL) +
            (tree->static_measurement != NULL) + (tree->taskctl != NULL);
  printf("modules %d\n", modules);
  free(tree->path);
  tree->path = malloc(strlen(argv[2]) + 1);
  if (tree->path != NULL) strcpy(tree->path, argv[2]);
  printf("save %d\n", migration_save_policy(tree));
  migration_free_policy(tree);
  migration_free_policy(NULL);
  return 0;
}
