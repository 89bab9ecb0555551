#!/bin/busybox sh
# The guest's first process: loads the modules, mounts the host's root read
# only with tmpfs where programs write, runs the guest script in it and
# powers off. Kernel parameters it reads: lab_guest (the script to run).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r module; do
  insmod "/modules/$module" || echo "init: insmod $module failed"
done < /modules/order
r=/newroot
mkdir -p $r
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot $r || { echo "init: no host root"; poweroff -f; }
# A second view of the host's root, which the tmpfs below do not cover
# (mounts here are private: nothing mounted on one view shows in the other).
mkdir -p /host
mount -o bind $r /host || echo "init: no second view"
for d in tmp run var; do mount -t tmpfs -o mode=0755 tmpfs $r/$d; done
chmod 1777 $r/tmp
mkdir -p $r/tmp/out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out $r/tmp/out || echo "init: no output share"
# The checkout and the build may live under /tmp (a CI clone does): the
# tmpfs would hide them, so they are shown again at the same place.
if [ -r $r/tmp/out/keep ]; then
  while read -r dir; do
    case "$dir" in
      /tmp/out|/tmp/out/*) ;;
      /tmp/*|/run/*|/var/*)
        mkdir -p "$r$dir"
        mount -o bind "/host$dir" "$r$dir" || echo "init: cannot show $dir"
        ;;
    esac
  done < $r/tmp/out/keep
fi
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t devtmpfs dev $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts devpts $r/dev/pts
mount -t tmpfs -o mode=1777 tmpfs $r/dev/shm
cat /proc/mounts > $r/tmp/out/mounts.log 2>&1
chroot $r /bin/bash "$lab_guest" </dev/console >/dev/console 2>&1
echo "init: guest script ended with $?"
sync
poweroff -f
