#!/bin/sh
# Starts the init scripts of /etc/init.d in their order, as the camera's rcS does. The rig's
# own image has none; a scenario's at_boot_NAME installs the ones it tests.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
for s in /etc/init.d/S??*; do
    [ -x "$s" ] && "$s" start
done
