/* One whole process of a USB-control user: adds one device by vendor, product
 * and serial to the disable list, or, as the floor, only asks for the framework
 * status.
 *
 *   add_device VENDOR PRODUCT SERIAL     exit 0 when the device was added
 *   add_device getstatus                 exit 0 when the status could be asked */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

int main(int argc, char **argv) {
  DevctlPvidItem device;
  int rc;
  if (argc == 2 && strcmp(argv[1], "getstatus") == 0) {
    rc = pexar_scene_getstatus();
    return rc >= 0 ? 0 : 1;
  }
  if (argc != 4) {
    fprintf(stderr, "usage: add_device VENDOR PRODUCT SERIAL | add_device getstatus\n");
    return 64;
  }
  memset(&device, 0, sizeof device);
  device.usb_type = 8;
  device.vid = (unsigned int)strtoul(argv[1], NULL, 16);
  device.pid = (unsigned int)strtoul(argv[2], NULL, 16);
  strncpy(device.serial, argv[3], sizeof device.serial - 1);
  device.perm = 2;
  rc = pexar_scene_add_devctl_by_pvid(&device, 1);
  if (rc != 1) fprintf(stderr, "add_device: pexar_scene_add_devctl_by_pvid returned %d\n", rc);
  return rc == 1 ? 0 : 1;
}
